#pragma once
// The fleet's part of the core's start: the links to other computers.

namespace brek::ffi {

void install_fleet_services();

}  // namespace brek::ffi
