#pragma once
// Fills (again on a second call, replacing what was there) the slots that lower layers leave for the fleet.

namespace brek::hub_relay {

void install_services();
// The voice tool's fleet link: this computer's fleet name, owner references read
// against the registry, and a voice call carried to the computer that holds the
// voice (through the fleet node, then ssh) as the original caller's reference.
void install_voice_link();

}  // namespace brek::hub_relay
