#pragma once
// The voice tool's slots that the mesh and the session lifecycle fill: whose
// voice owner a text names, and releasing or moving a session's voice hold
// when it closes, rests or hands over. Installed with the core's services.

namespace brek::ffi {
void install_voice_services();
}
