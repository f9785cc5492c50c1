#pragma once
// What the other families of the flat interface may do with a terminal handle
// beyond its C functions: look at the emulator while holding the handle's
// terminal lock, so that what they read is one consistent screen.

#include <string>

struct BrekTerminal;

namespace brek::terminal {
class Terminal;
}

namespace brek::ffi {

using EmulatorReader = std::string (*)(const brek::terminal::Terminal& emulator);

// Runs `read` under the handle's terminal lock; empty text for a null handle.
std::string read_emulator_locked(BrekTerminal* term, EmulatorReader read);

}  // namespace brek::ffi
