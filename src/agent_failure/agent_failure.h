#pragma once
// Agents that stop working without anybody noticing: a failed model call, an
// expired login, no credit, a question before the start. Recognised in Codex
// rollout lines, Claude Code transcript lines and pane text, and reported once
// per distinct failure: the session's goals are blocked and its delegator (or
// its project's Manager) is told through the agent inbox, as a system notice
// and never in the user's name.

#include "tmux/machine.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::agent_failure {

inline constexpr size_t kOneLineChars = 220;

std::string one_line(std::string_view text);
std::optional<std::string> from_error_json(std::string_view text);
std::optional<std::string> from_codex_line(const nlohmann::json& line);
std::optional<std::string> from_claude_line(const nlohmann::json& line);
std::optional<std::string> from_pane(std::string_view pane);
std::string notice_text(std::string_view label, std::string_view failure);

bool report(int64_t session_id, const std::string& failure);
bool check_pane(const std::string& tmux_name, const std::string& machine_id, std::string_view pane);
bool watch_with(const std::string& tmux_name, const std::optional<tmux::RemoteMachine>& machine, int checks,
                int64_t session_id);
void watch_launch(int64_t session_id, const std::string& tmux_name, const std::optional<tmux::RemoteMachine>& machine);

namespace detail {
// Forgets which failures were told (a fresh process).
void reset();
// The pause between two pane checks (3 s; tests shorten it).
void set_check_pause_ms(int ms);
}  // namespace detail

}  // namespace brek::agent_failure
