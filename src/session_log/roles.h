#pragma once
// Roles and Managers: setting a session's role, who counts as a Manager and
// as the Manager above all projects, who may promote whom, Manager labels,
// and the hand-over of the role when a Manager's tmux session closes while its
// agent conversation goes on in another row.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::session_log {

// "engineer", "manager" or "pm"; anything else is refused.
bool is_supported_role(std::string_view role);

Result<void> set_session_role(const std::string& tmux_name, const std::string& machine_id, const std::string& role);
Result<void> bind_session_project_role(const std::string& tmux_name, const std::string& machine_id,
                                       const std::optional<std::string>& project_name,
                                       const std::optional<std::string>& project_path, const std::string& role);

bool is_manager_row(sql::Connection& conn, int64_t id);
bool is_manager_above_all(int64_t id);
Result<std::optional<TmuxSessionRecord>> brek_manager();

// Success, or the refusal to hand to the calling agent.
Result<void> may_promote_manager(int64_t caller, int64_t target);

Result<int64_t> count_active_engineers(int64_t project_id);
std::string manager_label(int64_t project_id);
std::string manager_label_with(int64_t project_id, std::optional<int64_t> top_level_project_id);

// The session that answers to a project's Manager address now.
Result<std::optional<TmuxSessionRecord>> manager_for_address(int64_t address);

struct RoleMove {
    int64_t from = 0;
    int64_t to = 0;
    std::string role;
};

Result<void> move_role_on(sql::Connection& conn, int64_t from, int64_t to, const std::string& role);
void emit_role_move(const RoleMove& move);
// Inside the caller's hold of the shared connection, right after it closed a row.
Result<std::optional<RoleMove>> pass_role_on_close(sql::Connection& conn, int64_t closed_id);
// The closed Manager row the role came from, when this row now holds its conversation.
Result<std::optional<int64_t>> take_role_with_conversation(int64_t new_id);
void resend_after_handover(const std::vector<int64_t>& closed_manager_ids);

Result<void> mark_tmux_session_closed(const std::string& tmux_name, const std::string& machine_id);
Result<void> mark_tmux_session_closed_by_id(int64_t id);
Result<void> set_agent_session_id_by_id(int64_t id, const std::string& kind, const std::string& conversation_id);

}  // namespace brek::session_log
