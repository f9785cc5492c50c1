#pragma once
// Commands on another computer over ssh: the fixed option set, the choice of
// the fastest of a machine's addresses (cached per machine), and remote shell
// commands with or without standard input, each under a deadline.

#include "base/error.h"
#include "process.h"
#include "tmux/machine.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

inline constexpr const char* kSshProgram = "/usr/bin/ssh";
inline constexpr const char* kScpProgram = "/usr/bin/scp";

// How long a chosen address is trusted before the addresses are raced again.
inline constexpr std::chrono::seconds kBestHostTtl{300};

// ssh options, port and key (no destination, no command).
std::vector<std::string> ssh_base_args(const RemoteMachine& machine);
inline std::vector<std::string> ssh_args(const RemoteMachine& machine) { return ssh_base_args(machine); }

// $HOME/.brek/ssh-sockets/<name>.<pid>: the master connection of this process for a machine.
std::string control_socket_path(std::string_view name);

// The address to use for the machine; never fails (falls back to `host`).
std::string resolve_best_host_before(const RemoteMachine& machine, process::Deadline deadline);
std::string best_host(const RemoteMachine& machine);
inline std::string resolve_best_host(const RemoteMachine& machine) { return best_host(machine); }
void invalidate_best_host(const RemoteMachine& machine);

// Runs a complete remote shell command line (callers quote its words).
Result<std::string> ssh_command_with(const RemoteMachine& machine, const std::string& command,
                                     std::optional<double> limit_seconds, bool read_only);
Result<std::string> ssh_command(const RemoteMachine& machine, const std::string& command,
                                std::optional<double> limit_seconds = std::nullopt);
Result<std::string> ssh_read(const RemoteMachine& machine, const std::string& command,
                             std::optional<double> limit_seconds = std::nullopt);
Result<std::string> ssh_with_input(const RemoteMachine& machine, const std::string& command, std::string_view input,
                                   double limit_seconds);

// The full ssh command line that runs `remote_command` on `address`.
process::Command ssh_to(const RemoteMachine& machine, const std::string& address, const std::string& remote_command);

namespace detail {
// The cache entry of a machine key as (address, age), for tests and diagnostics.
std::optional<std::pair<std::string, std::chrono::steady_clock::duration>> cached_best_host(const std::string& key);
// Stores an entry as if it had been stored `age` ago.
void put_best_host(const std::string& key, const std::string& address, std::chrono::steady_clock::duration age);
}  // namespace detail

}  // namespace brek::tmux
