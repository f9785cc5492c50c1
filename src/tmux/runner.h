#pragma once
// The one runner of every tmux command: on this computer against the
// application's private server, on another computer over ssh, or through the
// connectivity service when its client is configured. Callers hand over only
// tmux's own arguments.

#include "base/error.h"
#include "process.h"
#include "tmux/machine.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

// Deadline of a tmux command when the caller gives none.
inline constexpr std::chrono::seconds kTmuxDeadline{10};

// The script that runs tmux on another computer when the service carries the command ($0 = "brek-tmux").
inline constexpr std::string_view kRemoteWrapper =
    "ulimit -S -n 4096 2>/dev/null; export PATH=$HOME/.brek/node-tools/bin:$HOME/.brek/tmux:/opt/homebrew/bin:"
    "/usr/local/bin:$PATH LC_CTYPE=UTF-8; exec tmux -u -L brek \"$@\"";

std::string local_binary();
std::string resolve_tmux_path(const std::optional<std::string>& executable,
                              const std::function<bool(const std::string&)>& is_exec);
bool is_executable(const std::string& path);

// Raises the soft open-file limit to min(hard, 4096) once per process.
void raise_nofile_limit();
// The pure rule behind it: the new soft limit, or nothing when it stays.
std::optional<uint64_t> nofile_target(uint64_t soft, uint64_t hard);

// tmux -u -S <private socket>, with the socket arrangement checked first.
process::Command cmd();

// A runner error that means "no server" (or a server without sessions), which listings treat as empty.
bool is_no_server(const Error& error);

bool is_read_only(const std::vector<std::string>& args);

// The argv a tmux command takes through the connectivity service.
std::vector<std::string> routed_argv(const std::vector<std::string>& args, const Machine& machine);

// The remote shell command line of a tmux command sent over ssh.
std::string remote_tmux_command(const std::vector<std::string>& args);

Result<std::string> run(const std::vector<std::string>& args, const std::optional<RemoteMachine>& machine = std::nullopt);
Result<std::string> run_on_before(const std::vector<std::string>& args, const Machine& machine,
                                  process::Deadline deadline);

}  // namespace brek::tmux
