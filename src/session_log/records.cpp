#include "session_log/records.h"

#include "base/log.h"
#include "base/text.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "world/world.h"

#include <nlohmann/json.hpp>

namespace brek::session_log {
namespace {

Result<std::optional<TmuxSessionRecord>> one_record(sql::Connection& conn, std::string_view where, int64_t id) {
    auto stmt = BREK_TRY(conn.prepare(std::string(kRecordSelect) + std::string(where)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<TmuxSessionRecord>{};
    return std::optional<TmuxSessionRecord>(BREK_TRY(record_from_row(stmt)));
}

}  // namespace

bool is_valid_tmux_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<int64_t> canonical_session_id_in(sql::Connection& conn, int64_t id) {
    if (id <= 0) return id;
    if (auto exists = conn.query_int("SELECT EXISTS(SELECT 1 FROM tmux_sessions WHERE id = ?1)", id);
        exists && *exists && **exists != 0)
        return id;
    int64_t current = id;
    for (int hop = 0; hop < 8; ++hop) {
        auto next = BREK_TRY(conn.query_int("SELECT canonical_id FROM session_id_aliases WHERE old_id = ?1", current));
        if (!next || *next <= 0 || *next == current) return current;
        current = *next;
    }
    return current;
}

Result<int64_t> canonical_session_id(int64_t id) {
    if (id <= 0) return id;
    auto ro = BREK_TRY(shared_ro());
    return canonical_session_id_in(ro, id);
}

Result<std::optional<TmuxSessionRecord>> load_session(int64_t id) {
    auto ro = BREK_TRY(shared_ro());
    const int64_t resolved = id > 0 ? BREK_TRY(canonical_session_id_in(ro, id)) : id;
    return one_record(ro, "WHERE t.id = ?1 LIMIT 1", resolved);
}

Result<std::optional<TmuxSessionRecord>> tmux_session_by_id(int64_t id) {
    auto ro = BREK_TRY(shared_ro());
    return one_record(ro, "WHERE t.id = ?1", id);
}

Result<std::vector<TmuxSessionRecord>> list_tmux_sessions() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kRecordSelect) + "ORDER BY t.id DESC"));
    return collect_records(stmt);
}

Result<std::vector<TmuxSessionRecord>> sessions_for_project_id(int64_t project_id) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kRecordSelect) + "WHERE t.project_id = ?1 ORDER BY t.id DESC"));
    BREK_TRY_VOID(stmt.bind(1, project_id));
    return collect_records(stmt);
}

Result<int64_t> insert_tmux_session(const std::string& tmux_name, const std::string& machine_id,
                                    const std::optional<std::string>& project_name,
                                    const std::optional<std::string>& project_path) {
    if (!is_valid_tmux_name(tmux_name))
        return fail("refusing to insert tmux session with invalid name " + text::debug_quoted(tmux_name));
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    const double now = unix_timestamp();
    auto project = BREK_TRY(ensure_project(conn, machine_id, project_name, project_path));
    BREK_TRY(conn.execute(
        "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at, last_seen_at, status) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 'active')",
        tmux_name, machine_id, project, now));
    return conn.last_insert_rowid();
}

Result<void> update_tmux_status(int64_t id, const std::string& status) {
    bool changed = false;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        auto old = BREK_TRY(conn.query_text("SELECT status FROM tmux_sessions WHERE id = ?1", id));
        BREK_TRY(conn.execute("UPDATE tmux_sessions SET status = ?1, last_seen_at = ?2 WHERE id = ?3", status, now, id));
        changed = !old || *old != status;
    }
    if (!changed) return {};
    if (status == "closed")
        world::emit_session_removed(id);
    else
        world_emit_upsert(id);
    return {};
}

Result<void> delete_tmux_session(int64_t id) {
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    auto tx = BREK_TRY(sql::Transaction::deferred(conn));
    BREK_TRY(conn.execute("DELETE FROM session_id_aliases WHERE old_id = ?1 OR canonical_id = ?1", id));
    BREK_TRY(conn.execute("DELETE FROM tmux_sessions WHERE id = ?1", id));
    return tx.commit();
}

Result<void> set_agent_kind(int64_t id, const std::string& kind) {
    if (id <= 0 || kind.empty()) return {};
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET agent_kind = ?1 WHERE id = ?2 AND (agent_kind IS NULL OR agent_kind = '')", kind, id));
    return {};
}

Result<void> set_agent_session_id(const std::string& machine_id, const std::string& tmux_name,
                                  const std::string& kind, const std::string& conversation_id) {
    if (kind.empty() || conversation_id.empty()) return {};
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET agent_session_id = ?1, agent_kind = ?2 WHERE machine_id = ?3 AND tmux_name = ?4 "
        "AND (agent_session_id IS NULL OR agent_session_id != ?1 OR agent_kind IS NULL OR agent_kind != ?2)",
        conversation_id, kind, machine_id, tmux_name));
    return {};
}

Result<void> set_session_project(int64_t id, int64_t project_id) {
    {
        auto rw = BREK_TRY(shared_rw());
        BREK_TRY(rw->execute("UPDATE tmux_sessions SET project_id = ?1 WHERE id = ?2", project_id, id));
    }
    world_emit_upsert(id);
    return {};
}

nlohmann::json session_json(const TmuxSessionRecord& r) {
    const auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{
        {"id", r.id},
        {"machine_id", r.machine_id},
        {"tmux_name", r.tmux_name},
        {"display_name", opt(r.display_name)},
        {"project", opt(r.project_name)},
        {"role", r.role},
        {"agent", opt(r.agent_kind)},
        {"status", r.status == "active" ? "attached" : "detached"},
        {"claude_session_id", opt(r.agent_session_id)},
    };
}

void emit_session_upserted(const TmuxSessionRecord& record) { world::emit("session_upserted", session_json(record)); }

void world_emit_upsert(int64_t id) {
    auto row = load_session(id);
    if (row && *row) emit_session_upserted(**row);
}

}  // namespace brek::session_log
