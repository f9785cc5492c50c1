#pragma once
// TmuxSessionRecord: one agent or terminal session row of tmux_sessions, read
// through one common column list so every query that yields whole records
// builds them the same way.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_log {

struct TmuxSessionRecord {
    int64_t id = 0;
    std::string tmux_name;
    std::string machine_id;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;  // as seen from the session's machine
    double created_at = 0;
    std::optional<double> last_seen_at;
    std::string status;  // "active", "detached", "resting" or "closed"
    std::optional<std::string> display_name;
    std::string role;  // "engineer", "manager" or "pm"
    std::optional<std::string> pane_id;
    std::optional<std::string> window_id;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> agent_kind;
    std::optional<std::string> name_source;

    // True when somebody chose the display name (automatic naming must leave it alone).
    bool agent_named() const;
    bool is_manager() const { return role == "manager" || role == "pm"; }
};

// The sixteen expressions of a whole record, with their FROM clause; append a
// WHERE/ORDER BY. When the session runs on another machine than its project's
// row and a folder of that machine was merged into the project, that folder
// is the session's project path.
inline constexpr std::string_view kRecordSelect =
    "SELECT t.id, t.tmux_name, t.machine_id, t.project_id, p.project_name, "
    "COALESCE((SELECT m.path FROM project_merges m WHERE m.into_project_id = t.project_id "
    "AND m.machine_id = t.machine_id AND t.machine_id <> p.machine_id ORDER BY m.merged_at DESC LIMIT 1), "
    "p.project_path), t.created_at, t.last_seen_at, t.status, t.display_name, COALESCE(t.role, 'engineer'), "
    "t.pane_id, t.window_id, t.agent_session_id, t.agent_kind, t.name_source "
    "FROM tmux_sessions t LEFT JOIN projects p ON p.id = t.project_id ";

// One row of kRecordSelect; a value of an unexpected type fails the read.
Result<TmuxSessionRecord> record_from_row(const sql::Statement& row);

// Runs a prepared, bound record query to the end; a bad row fails the whole query.
Result<std::vector<TmuxSessionRecord>> collect_records(sql::Statement& stmt);

// True for a machine id that means this computer ("local", "host" or empty, trimmed).
bool is_local_machine(std::string_view machine_id);

}  // namespace brek::session_log
