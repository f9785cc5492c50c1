#pragma once
// Bringing back a registered agent session whose tmux session died, with the
// agent's own conversation: Claude Code with --resume, Codex with `codex resume`.
// The row is reused, so the session keeps its id, project and conversation.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

// The resume command of Codex: with a stored conversation id, `codex resume`.
std::string codex_resume_command(const std::string& flag, const std::optional<std::string>& conversation_id);
std::string claude_resume_command(const std::string& flag, const std::optional<std::string>& conversation_id);

Result<std::string> tool_resume_session(const nlohmann::json& arguments, const Caller& caller);
// The tool with only `session_id` (so `force` is true), for the application and resting.
Result<std::string> resume_session_by_id(int64_t session_id);

}  // namespace brek::session_tools
