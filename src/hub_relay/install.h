#pragma once
// Fills, once per process, the slots that lower layers leave for the fleet.

namespace brek::hub_relay {

void install_services();

}  // namespace brek::hub_relay
