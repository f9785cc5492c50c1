#pragma once
// Who is calling and what they belong to: the caller's tmux name, its
// project, a project's Manager, making a session the sole Manager of its
// project, and the refusal of tools that act on this computer to callers
// relayed from another machine.

#include "base/error.h"
#include "session_log/record.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::session_tools {

struct CallerProject {
    std::string session;
    std::string machine;
    int64_t project_id = 0;
    std::string project_name;
};

struct ProjectManagerInfo {
    std::string session;
    std::string machine;
    int64_t id = 0;
    std::string display;
};

// The proven caller's registry row (none for a caller without a session or row).
Result<std::optional<session_log::TmuxSessionRecord>> caller_row(const Caller& caller);

// The caller's row, required: the refusals name what is missing.
Result<session_log::TmuxSessionRecord> converse_caller(const Caller& caller);

// The caller's tmux name: its row's name, else the explicit name argument,
// else (only without any session) the focused tmux session.
Result<std::string> caller_session_name(const nlohmann::json& arguments, const Caller& caller, std::string_view key);
// BREK_SESSION of this process, else the session of tmux's most recent client.
std::optional<std::string> detect_tmux_session();

Result<CallerProject> resolve_caller_project(const nlohmann::json& arguments, const Caller& caller,
                                             std::string_view what);
Result<std::pair<int64_t, std::string>> resolve_read_project(const nlohmann::json& arguments, const Caller& caller,
                                                             std::string_view what);
std::optional<ProjectManagerInfo> resolve_project_manager(const std::string& project_name);
// The new Manager's id, or -1 when no row has that name on that machine.
int64_t tag_sole_project_manager(const std::string& tmux_name, const std::string& machine);
// Makes the session its project's only Manager; the ids demoted to engineer.
std::vector<int64_t> make_sole_project_manager_ids(int64_t session_id);

// The refusal for a caller that another machine relayed here, or none.
std::optional<std::string> refuse_remote_caller(const Caller& caller, std::string_view what);

// Compact JSON text; invalid UTF-8 in values (pane captures) is replaced, never thrown on.
std::string compact(const nlohmann::json& value);
// Two-space indented JSON text, the same way.
std::string indented(const nlohmann::json& value);

}  // namespace brek::session_tools
