#pragma once
// The slots the chat channel, file transfer, schedule and local model parts of
// the core leave for the flat interface, filled once at the core's start.

namespace brek::ffi {

void install_reach_services();

}  // namespace brek::ffi
