#pragma once
// Agent and terminal session rows: insert, load (through id aliases), list,
// status, agent kind and conversation, project, and their announcement on the
// world change feed.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

// The row an id stands for now, following merged ids through session_id_aliases.
Result<std::optional<TmuxSessionRecord>> load_session(int64_t id);
// The row of exactly this id.
Result<std::optional<TmuxSessionRecord>> tmux_session_by_id(int64_t id);
Result<std::vector<TmuxSessionRecord>> list_tmux_sessions();
Result<std::vector<TmuxSessionRecord>> sessions_for_project_id(int64_t project_id);

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-'.
bool is_valid_tmux_name(std::string_view session_name);

Result<int64_t> insert_tmux_session(const std::string& tmux_name, const std::string& machine_id,
                                    const std::optional<std::string>& project_name,
                                    const std::optional<std::string>& project_path);
Result<void> update_tmux_status(int64_t id, const std::string& status);
Result<void> delete_tmux_session(int64_t id);
Result<void> set_agent_kind(int64_t id, const std::string& kind);
Result<void> set_agent_session_id(const std::string& machine_id, const std::string& tmux_name,
                                  const std::string& kind, const std::string& conversation_id);
Result<void> set_session_project(int64_t id, int64_t project_id);

Result<int64_t> canonical_session_id_in(sql::Connection& conn, int64_t id);
Result<int64_t> canonical_session_id(int64_t id);

// The row as the world feed and the hub show it.
nlohmann::json session_json(const TmuxSessionRecord& record);
void emit_session_upserted(const TmuxSessionRecord& record);
// Announces the row's current state ("session_upserted"); never fails.
void world_emit_upsert(int64_t id);

}  // namespace brek::session_log
