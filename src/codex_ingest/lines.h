#pragma once
// One line of a Codex rollout (a parsed JSON value) read as a conversation
// turn, a tool event, or the end of a task. Pure functions.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brek::codex_ingest {

struct CodexTurn {
    std::string role;  // "human" or "agent"
    std::string text;  // whole
    bool operator==(const CodexTurn&) const = default;
};
struct CodexEvent {
    std::string kind;     // "tool_use" or "tool_result"
    std::string payload;  // at most 300 characters
    bool operator==(const CodexEvent&) const = default;
};
using CodexLine = std::variant<CodexTurn, CodexEvent>;

std::optional<CodexLine> parse_line(const nlohmann::json& line);
std::string pretty_args(std::string_view args);
std::string join_content(const nlohmann::json& content);
bool is_injected_context(std::string_view text);
std::optional<std::string> codex_task_complete(const nlohmann::json& line);
// The one cut to 300 characters, shared with the Claude Code lines.
std::string truncate(std::string_view text);

}  // namespace brek::codex_ingest
