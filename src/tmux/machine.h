#pragma once
// The one place where the tmux module runs a child with input, a deadline and
// an output limit; the machine it acts on is the remote-machine record.

#include "base/error.h"
#include "process.h"
#include "remote_machine/remote_machine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

// Bytes of output (stdout and stderr together) a child may produce.
inline constexpr uint64_t kOutputLimit = 16ull * 1024 * 1024;

using remote_machine::Machine;
using remote_machine::RemoteMachine;
using remote_machine::to_machine;

// Runs a command under the deadline and the 16 MiB limit; a non-zero exit is
// not an error here. Errors are the runner's texts.
Result<process::Output> capture(const process::Command& command, std::string_view input, process::Deadline deadline);

// "label failed (exit status N): stderr" for an unsuccessful exit; the
// standard output (lossy UTF-8, untrimmed) otherwise.
Result<std::string> checked_output(const process::Output& output, std::string_view label);

// The exit status as the platform prints it: "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const process::Output& output);

// One word for a POSIX shell command line.
std::string shell_escape(std::string_view text);

}  // namespace brek::tmux
