#pragma once
// The channel command: runs one shell command on a configured remote machine
// over a stream lease on its supervised SSH master, wired to this process's own
// standard streams. The service decides how the machine is reached (the lease
// grants the exact ssh argument list); the channel keeps the lease renewed while
// the command runs and releases it at the end. A command is dispatched at most
// once: every failure says whether it was.

#include "base/error.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace brek::channel_client {

// Set by the signal handlers (SIGTERM, SIGHUP, SIGINT) and when the parent goes away.
extern std::atomic<bool> STOP;

// The signal handler.
extern "C" void stop(int signal);

// Runs the channel for the arguments after "channel"; the exit code to end with, or an error text.
Result<int> run(const std::vector<std::string>& args);

// A not-ready reason in a stable, shortened form for display.
std::string readiness_reason(std::string_view reason);

}  // namespace brek::channel_client
