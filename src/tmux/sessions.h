#pragma once
// Whole tmux sessions: create, kill, test, list, identify, and give them
// environment variables.

#include "base/error.h"
#include "process.h"
#include "tmux/machine.h"
#include "tmux/panes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::tmux {

struct TmuxSession {
    std::string name;
    uint32_t windows = 1;
    uint64_t created = 0;
    bool attached = false;
    uint32_t width = 80;
    uint32_t height = 24;
    std::string current_command;
    std::string current_path;

    bool operator==(const TmuxSession&) const = default;
};

inline constexpr std::string_view kListFormat =
    "#{session_name}|:|#{session_windows}|:|#{session_created}|:|#{session_attached}|:|#{session_width}|:|"
    "#{session_height}|:|#{pane_current_command}|:|#{pane_current_path}";

Result<void> create_session(std::string_view session_name, const std::optional<std::string>& cwd,
                            const Machine& machine);
Result<void> kill_session(std::string_view session_name, const Machine& machine);
bool session_exists(std::string_view session_name, const Machine& machine);
Result<std::vector<TmuxSession>> list_sessions(const Machine& machine);
std::optional<std::string> session_native_id(std::string_view target, const Machine& machine);
std::optional<int64_t> session_created_at(std::string_view target, const Machine& machine);
Result<std::pair<std::string, int64_t>> session_identity(std::string_view target, const Machine& machine);
Result<void> setenv(std::string_view target, std::string_view name, std::string_view value, const Machine& machine);
Result<void> set_binding_environment(int64_t session_id, const PaneBinding& binding,
                                     const std::optional<RemoteMachine>& machine, process::Deadline deadline);

// Pure parsers.
std::vector<TmuxSession> parse_sessions(std::string_view output);
Result<std::pair<std::string, int64_t>> parse_session_identity(std::string_view output);

}  // namespace brek::tmux
