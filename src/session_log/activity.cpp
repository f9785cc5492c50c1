#include "session_log/activity.h"

#include "session_log/db.h"
#include "session_log/records.h"
#include "world/world.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <set>

namespace brek::session_log {
namespace {

Result<std::vector<TmuxSessionRecord>> records_where(std::string_view where) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kRecordSelect) + std::string(where)));
    return collect_records(stmt);
}

// A strictly read optional text: NULL gives none, text must be UTF-8, anything else fails.
Result<std::optional<std::string>> strict_text(const sql::Statement& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>{};
    if (row.column_type(col) != SQLITE_TEXT) return fail("Invalid column type at index " + std::to_string(col));
    std::string t = row.text(col);
    if (utf8_lossy(t) != t) return fail("Invalid UTF-8 in column " + std::to_string(col));
    return std::optional<std::string>(std::move(t));
}

Result<std::vector<SessionKey>> keys(std::string_view sql, double since) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(sql));
    BREK_TRY_VOID(stmt.bind(1, since));
    std::vector<SessionKey> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(BREK_TRY(text_lossy(stmt, 0)), BREK_TRY(text_lossy(stmt, 1)));
    return out;
}

}  // namespace

Result<std::vector<TmuxSessionRecord>> list_active_sessions() {
    return records_where("WHERE t.status = 'active' ORDER BY t.id DESC");
}

Result<std::vector<TmuxSessionRecord>> list_mesh_visible_sessions() {
    return records_where(
        "WHERE t.status IN ('active', 'detached') AND t.machine_id NOT IN ('ios', 'iphone', 'web', 'android') "
        "ORDER BY t.id DESC");
}

Result<std::vector<int64_t>> list_voice_broadcast_sessions() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT t.id FROM tmux_sessions t WHERE t.status = 'active' UNION SELECT t.id FROM tmux_sessions t "
        "JOIN cs_agent_sessions a ON a.tmux_name = t.tmux_name AND a.machine_id = t.machine_id "
        "WHERE t.status = 'detached' AND t.agent_kind IN ('claude', 'codex') AND t.last_seen_at > ?1 - 3600 "
        "AND EXISTS (SELECT 1 FROM cs_turns c WHERE c.session_id = a.id AND c.started_at > ?1 - 7200)"));
    BREK_TRY_VOID(stmt.bind(1, unix_timestamp()));
    std::vector<int64_t> out;
    while (BREK_TRY(stmt.step())) out.push_back(stmt.int64(0));
    return out;
}

Result<std::vector<TmuxSessionRecord>> prior_sessions_for_project(const std::string& machine_id,
                                                                  const std::string& project_path) {
    // The project path expression of the common record select (a merged
    // folder counts under its old path on its own machine).
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        std::string(kRecordSelect) +
        "WHERE t.machine_id = ?1 AND COALESCE((SELECT m.path FROM project_merges m WHERE m.into_project_id = "
        "t.project_id AND m.machine_id = t.machine_id AND t.machine_id <> p.machine_id ORDER BY m.merged_at DESC "
        "LIMIT 1), p.project_path) = ?2 ORDER BY t.id DESC"));
    BREK_TRY_VOID(stmt.bind_all(machine_id, project_path));
    auto rows = BREK_TRY(collect_records(stmt));
    std::vector<TmuxSessionRecord> out;
    std::set<std::string> seen;
    for (auto& r : rows) {
        if (r.tmux_name.empty() || !seen.insert(r.tmux_name).second) continue;
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<std::string>> open_agent_machines() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT DISTINCT machine_id FROM tmux_sessions WHERE status IN ('active', 'detached') "
        "AND agent_kind IN ('claude', 'codex') AND tmux_name <> '' AND machine_id NOT IN ('local', 'host', '') "
        "ORDER BY machine_id"));
    std::vector<std::string> out;
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (stmt.column_type(0) == SQLITE_TEXT) out.push_back(stmt.text(0));
    }
    return out;
}

Result<std::vector<TmuxActivity>> last_activity_by_tmux(double since) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT machine_id, tmux_name, MAX(timestamp) FROM conversation_events WHERE timestamp >= ?1 "
        "GROUP BY machine_id, tmux_name"));
    BREK_TRY_VOID(stmt.bind(1, since));
    std::vector<TmuxActivity> out;
    while (BREK_TRY(stmt.step()))
        out.push_back({BREK_TRY(text_lossy(stmt, 0)), BREK_TRY(text_lossy(stmt, 1)), stmt.real(2)});
    return out;
}

Result<std::vector<SessionKey>> recently_active_tmux_keys(double since) {
    return keys("SELECT machine_id, tmux_name FROM conversation_events WHERE timestamp >= ?1 "
                "GROUP BY machine_id, tmux_name",
                since);
}

Result<std::vector<SessionKey>> recently_created_tmux_keys(double since) {
    return keys("SELECT machine_id, tmux_name FROM tmux_sessions WHERE created_at >= ?1 AND tmux_name != '' "
                "AND status IN ('active', 'detached') GROUP BY machine_id, tmux_name",
                since);
}

Result<void> touch_session_on_machine(const std::string& tmux_name, const std::string& machine_id) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET last_seen_at = ?1 WHERE tmux_name = ?2 AND machine_id = ?3 AND status = 'active'",
        unix_timestamp(), tmux_name, machine_id));
    return {};
}

Result<std::vector<RestCandidateRow>> rest_candidate_rows_on(const std::string& machine_id) {
    auto ro = BREK_TRY(shared_ro());
    // The inbox keeps its table in this file but creates it on its own first
    // use; before that no message has reached anyone.
    const char* inbox = ro.table_exists("agent_inbox")
                            ? "(SELECT MAX(MAX(CAST(i.created_at AS REAL), CAST(COALESCE(i.delivered_at, 0) AS REAL))) "
                              "FROM agent_inbox i WHERE i.to_session_id = t.id) "
                            : "NULL ";
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT t.id, t.tmux_name, t.agent_kind, t.agent_session_id, t.created_at, "
        "(SELECT MAX(e.timestamp) FROM conversation_events e WHERE e.machine_id = t.machine_id "
        "AND e.tmux_name = t.tmux_name), "
        "(SELECT MAX(e.timestamp) FROM conversation_events e WHERE e.machine_id = t.machine_id "
        "AND e.tmux_name = t.tmux_name AND e.kind IN ('submit', 'mesh_in')), "
        "(SELECT MAX(e.timestamp) FROM conversation_events e WHERE e.machine_id = t.machine_id "
        "AND e.tmux_name = t.tmux_name AND e.kind = 'turn_end'), "
        + std::string(inbox) +
        "FROM tmux_sessions t WHERE t.machine_id = ?1 AND t.status IN ('active', 'detached') "
        "AND t.agent_kind IN ('claude', 'codex') AND t.tmux_name <> ''"));
    BREK_TRY_VOID(stmt.bind(1, machine_id));
    std::vector<RestCandidateRow> out;
    while (BREK_TRY(stmt.step())) {
        RestCandidateRow r;
        r.id = stmt.int64(0);
        r.tmux_name = BREK_TRY(text_lossy(stmt, 1));
        r.agent_kind = BREK_TRY(strict_text(stmt, 2));
        r.agent_session_id = BREK_TRY(strict_text(stmt, 3));
        r.created_at = stmt.real_opt(4);
        r.last_event_at = stmt.real_opt(5);
        r.last_input_at = stmt.real_opt(6);
        r.last_turn_end_at = stmt.real_opt(7);
        r.last_inbox_at = stmt.real_opt(8);
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<RestCandidateRow>> rest_candidate_rows() { return rest_candidate_rows_on("local"); }

Result<bool> mark_session_resting(int64_t id, const std::string& reason) {
    auto rw = BREK_TRY(shared_rw());
    const int changed = BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET status = 'resting', rested_at = ?1, rest_reason = ?2, last_seen_at = ?1, "
        "pane_id = NULL, window_id = NULL WHERE id = ?3 AND status IN ('active', 'detached')",
        unix_timestamp(), reason, id));
    // World events read through read-only connections, so announcing while
    // still holding the shared one cannot deadlock.
    if (changed > 0) world::emit_session_changed(id, nlohmann::json{{"status", "resting"}});
    return changed > 0;
}

Result<void> unmark_session_resting(int64_t id) {
    {
        auto rw = BREK_TRY(shared_rw());
        BREK_TRY(rw->execute(
            "UPDATE tmux_sessions SET status = 'detached', rested_at = NULL, rest_reason = NULL "
            "WHERE id = ?1 AND status = 'resting'",
            id));
    }
    world_emit_upsert(id);
    return {};
}

Result<bool> close_resting_session(int64_t id) {
    auto rw = BREK_TRY(shared_rw());
    const int changed = BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1 WHERE id = ?2 AND status = 'resting'",
        unix_timestamp(), id));
    if (changed > 0) world::emit_session_removed(id);
    return changed > 0;
}

Result<bool> claim_session_nudge(int64_t id, const std::string& nudge_id) {
    if (id <= 0 || nudge_id.empty()) return false;
    auto rw = BREK_TRY(shared_rw());
    const int inserted = BREK_TRY(rw->execute(
        "INSERT OR IGNORE INTO session_nudges (session_id, nudge_id, fired_at) VALUES (?1, ?2, ?3)", id, nudge_id,
        unix_timestamp()));
    return inserted > 0;
}

int64_t count_submissions_in_window(const std::string& tmux_name, double start, double end) {
    auto ro = shared_ro();
    if (!ro) return 0;
    auto n = ro->query_int(
        "SELECT COUNT(*) FROM conversation_events WHERE tmux_name = ?1 AND kind = 'submit' "
        "AND timestamp BETWEEN ?2 AND ?3",
        tmux_name, start, end);
    return n && *n ? **n : 0;
}

Result<std::vector<int64_t>> unowned_open_pids(sql::Connection& conn, int64_t own_pid) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT DISTINCT s.owner_pid FROM sessions s LEFT JOIN app_runs r ON r.id = s.owner_run_id "
        "WHERE s.ended_at IS NULL AND s.owner_pid IS NOT NULL AND s.owner_pid != ?1 AND r.id IS NULL"));
    BREK_TRY_VOID(stmt.bind(1, own_pid));
    std::vector<int64_t> out;
    while (BREK_TRY(stmt.step())) out.push_back(stmt.int64(0));
    return out;
}

}  // namespace brek::session_log
