#pragma once
// Installs, once per process, the core's watchers (house rules on pane output,
// the language reminder, report shape) and the turn-end hooks (failure check,
// session digest) into the slots the lower layers leave for them.

namespace brek::ffi {

void install_core_services();
// The mesh hub's voice slots (ffi/models.cpp).
void install_model_services();

}  // namespace brek::ffi
