#pragma once
// Fills (again on a second call, replacing what was there) the slots that lower layers leave for the fleet.

namespace brek::hub_relay {

void install_services();

}  // namespace brek::hub_relay
