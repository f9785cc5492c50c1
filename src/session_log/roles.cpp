#include "session_log/roles.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/manager_notice.h"
#include "session_log/managers.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/schema.h"
#include "world/world.h"

#include <nlohmann/json.hpp>

namespace brek::session_log {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

bool manager_role(std::string_view role) { return role == "manager" || role == "pm"; }

bool ends_with_manager_home(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return std::string_view(path).ends_with(kManagerHomeSuffix);
}

struct RoleAndProject {
    std::string role;
    std::optional<int64_t> project_id;
};

std::optional<RoleAndProject> role_and_project(sql::Connection& conn, int64_t id) {
    auto stmt = conn.prepare("SELECT COALESCE(role, ''), project_id FROM tmux_sessions WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return RoleAndProject{stmt->text(0), stmt->int64_opt(1)};
}

}  // namespace

bool is_supported_role(std::string_view role) { return role == "manager" || role == "engineer" || role == "pm"; }

Result<void> set_session_role(const std::string& name, const std::string& machine, const std::string& role) {
    if (!is_supported_role(role)) return fail("unsupported session role: " + role);

    // Whether the project already had a Manager decides whether its sessions hear about the new one;
    // when that cannot be told, assume it had one rather than notify twice.
    bool had_manager = true;
    if (auto before = find_session_by_name_and_machine(name, machine); before && *before && (*before)->project_id) {
        auto rows = sessions_for_project_id(*(*before)->project_id);
        had_manager = rows && current_manager(std::move(*rows), 0).has_value();
    }

    std::vector<int64_t> renamed;
    {
        auto rw = BREK_TRY(shared_rw());
        BREK_TRY(rw->execute("UPDATE tmux_sessions SET role = ?1 WHERE tmux_name = ?2 AND machine_id = ?3", role, name,
                             machine));
        renamed = BREK_TRY(sync_manager_names(rw.conn()));
    }

    if (auto after = find_session_by_name_and_machine(name, machine); after && *after) {
        const auto& row = **after;
        world::emit_session_changed(row.id, nlohmann::json{{"role", role}});
        if (manager_role(role) && row.project_id && !had_manager) {
            const size_t told = project_got_manager(*row.project_id, row);
            log::info(kTarget, "session-role: P{} has its own Manager #{} now; told {} session(s)", *row.project_id,
                      row.id, told);
        }
    }
    for (int64_t id : renamed) world_emit_upsert(id);
    return {};
}

Result<void> bind_session_project_role(const std::string& name, const std::string& machine,
                                       const std::optional<std::string>& project_name,
                                       const std::optional<std::string>& project_path, const std::string& role) {
    if (!is_supported_role(role)) return fail("unsupported session role: " + role);
    auto rw = BREK_TRY(shared_rw());
    auto project = BREK_TRY(ensure_project(rw.conn(), machine, project_name, project_path));
    BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET project_id = ?1, role = ?2 WHERE tmux_name = ?3 AND machine_id = ?4 "
        "AND status <> 'closed'",
        project, role, name, machine));
    return {};
}

bool is_manager_row(sql::Connection& conn, int64_t id) {
    auto role = conn.query_text("SELECT role FROM tmux_sessions WHERE id = ?1", id);
    return role && *role && manager_role(**role);
}

bool is_manager_above_all(int64_t id) {
    auto ro = shared_ro();
    if (!ro) return false;
    auto stmt = ro->prepare(
        "SELECT COALESCE(t.role, ''), COALESCE(p.project_path, '') FROM tmux_sessions t "
        "LEFT JOIN projects p ON p.id = t.project_id WHERE t.id = ?1");
    if (!stmt || !stmt->bind(1, id)) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    return stmt->text(0) == "manager" && ends_with_manager_home(stmt->text(1));
}

Result<std::optional<TmuxSessionRecord>> brek_manager() {
    auto top = BREK_TRY(brek_project_id());
    if (!top) return std::optional<TmuxSessionRecord>{};
    return manager_of_project(*top);
}

Result<void> may_promote_manager(int64_t caller, int64_t target) {
    auto ro = shared_ro();
    if (!ro) return std::unexpected(ro.error());
    auto c = role_and_project(*ro, caller);
    if (!c) return fail(fmt::format("session {} was not found", caller));
    auto t = role_and_project(*ro, target);
    if (!t) return fail(fmt::format("session {} was not found", target));
    if (is_manager_above_all(caller)) return {};
    if (c->role != "manager")
        return fail(fmt::format(
            "only the project's Manager or the Manager above all projects can make a Manager; session {} is not a "
            "Manager.",
            caller));
    if (c->project_id && t->project_id && *c->project_id == *t->project_id) return {};
    return fail(fmt::format("session {} is not in your project, so you cannot make it its Manager.", target));
}

Result<int64_t> count_active_engineers(int64_t project_id) {
    auto ro = BREK_TRY(shared_ro());
    auto n = BREK_TRY(ro.query_int(
        "SELECT COUNT(*) FROM tmux_sessions WHERE project_id = ?1 AND status = 'active' "
        "AND COALESCE(role, 'engineer') = 'engineer'",
        project_id));
    return n.value_or(0);
}

std::string manager_label_with(int64_t project_id, std::optional<int64_t> top) {
    if (top && *top == project_id) return fmt::format("Brek (top-level Manager) P{}", project_id);
    return fmt::format("Manager P{}", project_id);
}

std::string manager_label(int64_t project_id) {
    auto top = brek_project_id();
    return manager_label_with(project_id, top ? *top : std::nullopt);
}

Result<std::optional<TmuxSessionRecord>> manager_for_address(int64_t address) {
    std::optional<int64_t> project;
    {
        auto ro = BREK_TRY(shared_ro());
        project = BREK_TRY(ro.query_int("SELECT project_id FROM manager_address WHERE address = ?1", address));
    }
    if (!project) return std::optional<TmuxSessionRecord>{};
    return manager_of_project(*project);
}

Result<void> move_role_on(sql::Connection& conn, int64_t from, int64_t to, const std::string& role) {
    BREK_TRY(conn.execute("UPDATE tmux_sessions SET role = ?1 WHERE id = ?2", role, to));
    BREK_TRY(conn.execute("UPDATE tmux_sessions SET role = 'engineer' WHERE id = ?1", from));
    BREK_TRY(sync_manager_names(conn));
    return {};
}

void emit_role_move(const RoleMove& m) {
    world::emit_session_changed(m.to, nlohmann::json{{"role", m.role}});
    world::emit_session_changed(m.from, nlohmann::json{{"role", "engineer"}});
    world_emit_upsert(m.to);
    world_emit_upsert(m.from);
}

Result<std::optional<RoleMove>> pass_role_on_close(sql::Connection& conn, int64_t closed) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT live.id, old.role FROM tmux_sessions old JOIN tmux_sessions live "
        "ON live.agent_session_id = old.agent_session_id AND live.machine_id = old.machine_id AND live.id != old.id "
        "WHERE old.id = ?1 AND old.status = 'closed' AND old.role IN ('manager', 'pm') "
        "AND COALESCE(old.agent_session_id, '') != '' AND live.status != 'closed' "
        "AND COALESCE(live.role, 'engineer') NOT IN ('manager', 'pm') "
        "AND (old.project_id IS NULL OR live.project_id IS NULL OR old.project_id = live.project_id) "
        "ORDER BY live.id DESC LIMIT 1"));
    BREK_TRY_VOID(stmt.bind(1, closed));
    if (!BREK_TRY(stmt.step())) return std::optional<RoleMove>{};
    RoleMove move{closed, stmt.int64(0), stmt.text(1)};
    stmt = sql::Statement();  // finished before the move writes
    BREK_TRY_VOID(move_role_on(conn, move.from, move.to, move.role));
    log::info(kTarget, "session-role: Manager row {} closed; row {} holds its conversation and takes the role", closed,
              move.to);
    return std::optional<RoleMove>(std::move(move));
}

Result<std::optional<int64_t>> take_role_with_conversation(int64_t new_id) {
    RoleMove move;
    {
        auto rw = BREK_TRY(shared_rw());
        auto stmt = BREK_TRY(rw->prepare(
            "SELECT old.id, old.role FROM tmux_sessions new JOIN tmux_sessions old "
            "ON old.agent_session_id = new.agent_session_id AND old.machine_id = new.machine_id AND old.id != new.id "
            "WHERE new.id = ?1 AND COALESCE(new.agent_session_id, '') != '' "
            "AND COALESCE(new.role, 'engineer') NOT IN ('manager', 'pm') AND old.role IN ('manager', 'pm') "
            "AND old.status = 'closed' "
            "AND (old.project_id IS NULL OR new.project_id IS NULL OR old.project_id = new.project_id) "
            "ORDER BY old.id DESC LIMIT 1"));
        BREK_TRY_VOID(stmt.bind(1, new_id));
        if (!BREK_TRY(stmt.step())) return std::optional<int64_t>{};
        move = RoleMove{stmt.int64(0), new_id, stmt.text(1)};
        stmt = sql::Statement();
        BREK_TRY_VOID(move_role_on(rw.conn(), move.from, move.to, move.role));
    }
    emit_role_move(move);
    return std::optional<int64_t>(move.from);
}

void resend_after_handover(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
        if (auto r = agent_inbox::resend_to_successor(id); !r)
            log::warn(kTarget, "session_log: re-sending closed Manager #{}'s messages failed: {}", id, r.error().message);
    }
}

Result<void> mark_tmux_session_closed_by_id(int64_t id) {
    bool was_manager = false;
    std::optional<RoleMove> move;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        was_manager = is_manager_row(conn, id);
        const int changed = BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1, pane_id = NULL, window_id = NULL "
            "WHERE id = ?2 AND status IN ('active', 'detached')",
            now, id));
        if (changed == 0) return {};
        move = BREK_TRY(pass_role_on_close(conn, id));
    }
    world::emit_session_removed(id);
    if (move) emit_role_move(*move);
    if (was_manager) resend_after_handover({id});
    return {};
}

Result<void> mark_tmux_session_closed(const std::string& name, const std::string& machine) {
    std::vector<int64_t> ids;
    std::vector<int64_t> managers;
    std::vector<RoleMove> moves;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        {
            auto stmt = BREK_TRY(conn.prepare(
                "SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 "
                "AND status IN ('active', 'detached')"));
            BREK_TRY_VOID(stmt.bind_all(name, machine));
            while (BREK_TRY(stmt.step()))
                if (stmt.column_type(0) == 1 /* SQLITE_INTEGER */) ids.push_back(stmt.int64(0));
        }
        for (int64_t id : ids)
            if (is_manager_row(conn, id)) managers.push_back(id);
        BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1, pane_id = NULL, window_id = NULL "
            "WHERE tmux_name = ?2 AND machine_id = ?3 AND status IN ('active', 'detached')",
            now, name, machine));
        for (int64_t id : ids)
            if (auto m = BREK_TRY(pass_role_on_close(conn, id))) moves.push_back(std::move(*m));
    }
    for (int64_t id : ids) world::emit_session_removed(id);
    for (const auto& m : moves) emit_role_move(m);
    resend_after_handover(managers);
    return {};
}

Result<void> set_agent_session_id_by_id(int64_t id, const std::string& kind, const std::string& conversation_id) {
    if (kind.empty() || id <= 0 || conversation_id.empty()) return {};
    int changed = 0;
    {
        auto rw = BREK_TRY(shared_rw());
        changed = BREK_TRY(rw->execute(
            "UPDATE tmux_sessions SET agent_session_id = ?1, agent_kind = ?2 WHERE id = ?3 "
            "AND (agent_session_id IS NULL OR agent_session_id != ?1 OR agent_kind IS NULL OR agent_kind != ?2)",
            conversation_id, kind, id));
    }
    if (changed == 0) return {};
    if (auto from = BREK_TRY(take_role_with_conversation(id)))
        log::info(kTarget, "session-role: row {} resumed the conversation of Manager row {}; the role moved with it", id,
                  *from);
    return {};
}

}  // namespace brek::session_log
