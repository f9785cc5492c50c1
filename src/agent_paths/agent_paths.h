#pragma once
// Where a coding agent's binary lives on a machine. Agents are usually
// installed per user and found only through the login shell's PATH, which a
// tmux session or an ssh command may not have; the answer is cached per
// machine and binary until a start with it fails.

#include "base/error.h"
#include "tmux/machine.h"

#include <optional>
#include <string>
#include <string_view>

namespace brek::agent_paths {

Result<std::string> resolve(std::string_view name, const std::optional<tmux::RemoteMachine>& machine);
void invalidate(std::string_view machine_key, std::string_view name);

namespace detail {
// Tests only: forgets every resolved path (each test installs its own agents).
void forget_all();
}  // namespace detail
// Runs a probe script in the machine's login shell; the first line that begins with "/".
std::optional<std::string> run_probe(const std::string& script, const std::optional<tmux::RemoteMachine>& machine);

// The two probe scripts for a binary name (the name reaches no shell unquoted).
std::string login_shell_probe(std::string_view name);
std::string install_folder_probe(std::string_view name);

// The first trimmed line of the output that begins with "/".
std::optional<std::string> first_path_line(std::string_view output);

}  // namespace brek::agent_paths
