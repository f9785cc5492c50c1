#pragma once
// The goals and journal tools of the tool server: which project a call works
// on, who the caller is (the session the tool server proved, never an id the
// arguments merely claim), the order of the ledger operations and the
// wording of the answers. The goal and journal rules themselves live in the
// goals and journal modules.

#include "base/error.h"
#include "goals/goals.h"
#include "mcp_handler/tools.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::knowledge_tools {

// The caller the tools act for (see tools_sessions' rule): the session only
// when a front door proved the calling process.
session_tools::Caller caller_of(const mcp_handler::CallContext& call);

Result<std::string> tool_goals(const nlohmann::json& arguments, const session_tools::Caller& caller);
Result<std::string> tool_journal(const nlohmann::json& arguments, const session_tools::Caller& caller);

Result<goals::NewGoal> new_goal_from(const nlohmann::json& value);
std::string goals_add_reply(std::string_view project_name, const std::vector<std::string>& lines);
std::string goals_brief_block(const std::vector<int64_t>& ids, const std::optional<std::string>& origin_mac);

// How long ago, for answers: "{n} min" under an hour (at least 1), "{n} h" under a day, else "{n} d".
std::string age_text(double seconds);

// Argument readers shared by both tools.
std::vector<int64_t> id_list(const nlohmann::json* value);
std::vector<std::string> tag_list(const nlohmann::json* value);

// Puts both handlers into the tool server's slots (done once when linked).
void install();

}  // namespace brek::knowledge_tools
