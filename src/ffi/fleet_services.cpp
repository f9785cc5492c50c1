#include "ffi/fleet_services.h"

#include "hub_relay/install.h"

namespace brek::ffi {

void install_fleet_services() { hub_relay::install_services(); }

}  // namespace brek::ffi
