#pragma once
// The terminal handle of the flat interface: one terminal session of the
// core. The other families (the mirror) reach the session through it.

#include "terminal_session/terminal_session.h"

#include <memory>

struct BrekTerminal {
    std::unique_ptr<brek::terminal_session::Session> session;
};
