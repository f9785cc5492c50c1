#include "tmux_link/mesh_rows.h"

#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "tmux/panes.h"
#include "world/world.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace brek::tmux_link {

using namespace session_log;
namespace {

Result<void> check_role(const std::string& role) {
    if (role != "manager" && role != "pm" && role != "engineer") return fail("unsupported session role: " + role);
    return {};
}

Result<void> check_name(const std::string& name) {
    if (!is_valid_tmux_name(name))
        return fail("refusing to register mesh session with invalid name " + tmux::debug_quoted(name));
    return {};
}

Result<int64_t> insert_row(sql::Connection& conn, const std::string& name, const std::string& machine,
                           const std::optional<std::string>& project_name,
                           const std::optional<std::string>& project_path, const std::string& role, double now) {
    const auto project = BREK_TRY(ensure_project(conn, machine, project_name, project_path));
    BREK_TRY(conn.execute(
        "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at, last_seen_at, status, role) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 'active', ?5)",
        name, machine, project, now, role));
    return conn.last_insert_rowid();
}

}  // namespace

Result<int64_t> register_mesh_session(const std::string& tmux_name, const std::string& machine_id,
                                      const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_path, const std::string& role) {
    BREK_TRY_VOID(check_role(role));
    int64_t id = 0;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        const auto found = BREK_TRY(conn.query_int(
            "SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 AND status IN ('active', "
            "'detached') ORDER BY id DESC LIMIT 1",
            tmux_name, machine_id));
        if (found) {
            id = *found;
            // A registration never turns a Manager back into an engineer.
            BREK_TRY(conn.execute(
                "UPDATE tmux_sessions SET status = 'active', last_seen_at = ?2, role = CASE WHEN role IN "
                "('pm','manager') AND ?1 = 'engineer' THEN role ELSE ?1 END WHERE id = ?3",
                role, now, id));
        } else {
            BREK_TRY_VOID(check_name(tmux_name));
            id = BREK_TRY(insert_row(conn, tmux_name, machine_id, project_name, project_path, role, now));
        }
    }
    world_emit_upsert(id);
    return id;
}

Result<int64_t> register_new_mesh_session(const std::string& tmux_name, const std::string& machine_id,
                                          const std::optional<std::string>& project_name,
                                          const std::optional<std::string>& project_path, const std::string& role) {
    BREK_TRY_VOID(check_role(role));
    BREK_TRY_VOID(check_name(tmux_name));
    int64_t id = 0;
    {
        auto rw = BREK_TRY(shared_rw());
        id = BREK_TRY(insert_row(rw.conn(), tmux_name, machine_id, project_name, project_path, role, unix_timestamp()));
    }
    world_emit_upsert(id);
    return id;
}

Result<void> unregister_mesh_session(const std::string& tmux_name) {
    std::vector<int64_t> ids;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        {
            auto stmt = BREK_TRY(conn.prepare("SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND status = 'active'"));
            BREK_TRY_VOID(stmt.bind(1, tmux_name));
            while (BREK_TRY(stmt.step())) ids.push_back(stmt.int64(0));
        }
        BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET status = 'detached', last_seen_at = ?1 WHERE tmux_name = ?2 AND status = 'active'",
            now, tmux_name));
    }
    for (int64_t id : ids) world::emit_session_changed(id, nlohmann::json{{"status", "detached"}});
    return {};
}

Result<void> record_mesh_event(const std::string& tmux_name, const std::string& machine_id,
                               const std::string& direction, const std::string& source, const std::string& peer,
                               const std::string& content) {
    std::string kind;
    if (direction == "in") kind = "mesh_in";
    else if (direction == "out") kind = "mesh_out";
    else return fail("invalid direction: " + direction);
    const auto session = latest_session_id_for_tmux(tmux_name);
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO conversation_events (session_id, tmux_name, machine_id, kind, source, peer, content, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        session, tmux_name, machine_id, kind, source, peer, content, unix_timestamp()));
    return {};
}

}  // namespace brek::tmux_link
