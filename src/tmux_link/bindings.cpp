#include "tmux_link/bindings.h"

#include "base/text.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "session_log/projects.h"
#include "session_log/records.h"

#include <sqlite3.h>

#include <chrono>
#include <map>

namespace brek::tmux_link {

using namespace session_log;
namespace {

struct StoredIdentity {
    std::optional<std::string> native_id;
    std::optional<int64_t> created_at;
    std::optional<std::string> pane_id;
    std::optional<std::string> window_id;

    bool equals(const tmux::PaneBinding& b) const {
        return native_id == b.native_id && created_at == b.created_at && pane_id == b.pane_id &&
               window_id == b.window_id;
    }
};

constexpr std::string_view kReadIdentity =
    "SELECT tmux_native_id,tmux_created_at,pane_id,window_id FROM tmux_sessions WHERE id=?1 AND tmux_name=?2 AND "
    "machine_id=?3 AND status IN ('active','detached') AND (?4 IS NULL OR COALESCE(role,'engineer')=?4)";

Result<std::optional<StoredIdentity>> read_identity(sql::Connection& conn, int64_t id, const std::string& name,
                                                    const std::string& machine,
                                                    const std::optional<std::string>& role) {
    auto stmt = BREK_TRY(conn.prepare(kReadIdentity));
    BREK_TRY_VOID(stmt.bind_all(id, name, machine, role));
    if (!BREK_TRY(stmt.step())) return std::optional<StoredIdentity>{};
    return std::optional<StoredIdentity>(
        StoredIdentity{stmt.text_opt(0), stmt.int64_opt(1), stmt.text_opt(2), stmt.text_opt(3)});
}

Result<void> verified(int64_t id, const std::string& name, const std::string& machine,
                      const std::optional<std::string>& role, const tmux::PaneBinding& binding,
                      process::Deadline deadline, bool activate) {
    if (deadline.expired())
        return fail(activate ? "binding deadline exceeded before resume persistence"
                             : "binding deadline exceeded before persistence");
    const auto path = BREK_TRY(db_path());
    bool changed = false;
    {
        auto conn = BREK_TRY(sql::Connection::open(path.string(), sql::OpenMode::ReadWrite));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
        BREK_TRY_VOID(conn.set_busy_timeout(static_cast<int>(std::min<int64_t>(ms, INT32_MAX))));
        BREK_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
        changed = BREK_TRY(persist_verified_pane_binding(conn, id, name, machine, role, binding, deadline, activate));
    }
    if (changed) world_emit_upsert(id);
    return {};
}

}  // namespace

bool is_valid_tmux_native_id(std::string_view text) {
    if (text.size() < 2 || text[0] != '$') return false;
    for (char c : text.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Result<void> set_pane_binding(int64_t id, const std::string& pane_id, const std::string& window_id) {
    std::optional<std::pair<std::string, std::string>> row;
    if (auto ro = shared_ro()) {
        if (auto stmt = ro->prepare("SELECT machine_id, tmux_name FROM tmux_sessions WHERE id = ?1")) {
            if (stmt->bind(1, id) && stmt->step().value_or(false)) row.emplace(stmt->text(0), stmt->text(1));
        }
    }
    const auto live = row ? live_tmux_created(row->second, row->first) : std::nullopt;
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    if (row) {
        BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET pane_id = NULL, window_id = NULL WHERE machine_id = ?1 AND pane_id = ?2 AND "
            "id != ?3 AND status != 'active' AND NOT (tmux_created_at IS NOT NULL AND tmux_created_at = ?4)",
            row->first, pane_id, id, live));
    }
    BREK_TRY(conn.execute("UPDATE tmux_sessions SET pane_id = ?1, window_id = ?2 WHERE id = ?3", pane_id, window_id,
                          id));
    return {};
}

Result<void> set_session_native_id(int64_t id, const std::string& native_id, std::optional<int64_t> created_at) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET tmux_native_id = ?1, tmux_created_at = COALESCE(?2, tmux_created_at) WHERE id = ?3",
        native_id, created_at, id));
    return {};
}

Result<bool> persist_verified_pane_binding(sql::Connection& conn, int64_t id, const std::string& name,
                                           const std::string& machine, const std::optional<std::string>& role,
                                           const tmux::PaneBinding& binding, process::Deadline deadline,
                                           bool activate) {
    if (!binding.valid() || id <= 0 || !is_valid_tmux_name(name)) return fail("invalid verified binding");
    if (deadline.expired()) return fail("binding deadline exceeded before persistence");
    BREK_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<bool> {
        bool activated = false;
        if (activate) {
            activated = BREK_TRY(conn.execute(
                            "UPDATE tmux_sessions SET status='active' WHERE id=?1 AND tmux_name=?2 AND machine_id=?3 "
                            "AND status<>'active' AND (?4 IS NULL OR COALESCE(role,'engineer')=?4)",
                            id, name, machine, role)) > 0;
        }
        auto stored = read_identity(conn, id, name, machine, role);
        if (!stored || !*stored) return fail("binding target closed, moved, or changed role");
        if ((*stored)->equals(binding)) {
            if (deadline.expired()) return fail("binding deadline exceeded before commit");
            BREK_TRY_VOID(conn.exec("COMMIT"));
            return activated;
        }
        BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET pane_id=NULL,window_id=NULL WHERE machine_id=?1 AND pane_id=?2 AND id<>?3 "
            "AND (status<>'active' OR tmux_name<>?4)",
            machine, binding.pane_id, id, name));
        const int n = BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET tmux_native_id=?1,tmux_created_at=?2,pane_id=?3,window_id=?4 WHERE id=?5",
            binding.native_id, binding.created_at, binding.pane_id, binding.window_id, id));
        if (n != 1) return fail("binding target disappeared");
        auto again = BREK_TRY(read_identity(conn, id, name, machine, role));
        if (!again || !again->equals(binding)) return fail("binding persistence did not retain the verified identity");
        if (deadline.expired()) return fail("binding deadline exceeded before commit");
        BREK_TRY_VOID(conn.exec("COMMIT"));
        return true;
    };
    auto r = body();
    if (!r && conn.raw() && !sqlite3_get_autocommit(conn.raw())) (void)conn.exec("ROLLBACK");
    return r;
}

Result<void> set_verified_pane_binding(int64_t id, const std::string& tmux_name, const std::string& machine_id,
                                       const std::optional<std::string>& expected_role,
                                       const tmux::PaneBinding& binding, process::Deadline deadline) {
    return verified(id, tmux_name, machine_id, expected_role, binding, deadline, false);
}

Result<void> revive_verified_pane_binding(int64_t id, const std::string& tmux_name, const std::string& machine_id,
                                          const std::optional<std::string>& expected_role,
                                          const tmux::PaneBinding& binding, process::Deadline deadline) {
    return verified(id, tmux_name, machine_id, expected_role, binding, deadline, true);
}

Result<std::vector<std::pair<int64_t, std::string>>> sessions_needing_pane_binding(const std::string& machine_id) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT id, tmux_name FROM tmux_sessions WHERE machine_id = ?1 AND status = 'active' "
        "AND (pane_id IS NULL OR pane_id = '')"));
    BREK_TRY_VOID(stmt.bind(1, machine_id));
    std::vector<std::pair<int64_t, std::string>> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(stmt.int64(0), BREK_TRY(text_lossy(stmt, 1)));
    return out;
}

Result<int64_t> clear_stale_pane_bindings(const std::string& machine_id,
                                          const std::vector<std::pair<std::string, std::string>>& live_panes) {
    if (live_panes.empty()) return int64_t{0};
    std::map<std::string, std::string, std::less<>> holder;
    for (const auto& [pane, session] : live_panes) holder[pane] = session;
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    std::vector<int64_t> stale;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, tmux_name, pane_id FROM tmux_sessions WHERE machine_id = ?1 AND pane_id IS NOT NULL "
            "AND pane_id <> ''"));
        BREK_TRY_VOID(stmt.bind(1, machine_id));
        while (BREK_TRY(stmt.step())) {
            const std::string name = BREK_TRY(text_lossy(stmt, 1));
            const std::string pane = BREK_TRY(text_lossy(stmt, 2));
            auto it = holder.find(pane);
            if (it == holder.end() || it->second != name) stale.push_back(stmt.int64(0));
        }
    }
    for (int64_t id : stale)
        BREK_TRY(conn.execute("UPDATE tmux_sessions SET pane_id = NULL, window_id = NULL WHERE id = ?1", id));
    return static_cast<int64_t>(stale.size());
}

Result<int64_t> activate_pane_session(const std::string& tmux_name, const std::string& machine_id) {
    const auto live = live_tmux_created(tmux_name, machine_id);
    int64_t id = 0;
    bool announce = false;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        std::optional<std::pair<int64_t, std::string>> found;
        {
            auto stmt = BREK_TRY(conn.prepare(
                "SELECT id, status FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 ORDER BY "
                "(tmux_created_at IS NOT NULL AND tmux_created_at = ?3) DESC, (status = 'active') DESC, "
                "(status <> 'closed') DESC, id DESC LIMIT 1"));
            BREK_TRY_VOID(stmt.bind_all(tmux_name, machine_id, live));
            if (BREK_TRY(stmt.step())) found.emplace(stmt.int64(0), stmt.text(1));
        }
        if (found) {
            id = found->first;
            BREK_TRY(conn.execute("UPDATE tmux_sessions SET status = 'active', last_seen_at = ?1 WHERE id = ?2", now, id));
            announce = found->second != "active";
        } else {
            if (!is_valid_tmux_name(tmux_name))
                return fail("refusing to activate session with invalid name " + text::debug_quoted(tmux_name));
            const auto project = BREK_TRY(ensure_project(conn, machine_id, tmux_name, std::nullopt));
            BREK_TRY(conn.execute(
                "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at, last_seen_at, status) "
                "VALUES (?1, ?2, ?3, ?4, ?4, 'active')",
                tmux_name, machine_id, project, now));
            id = conn.last_insert_rowid();
            announce = true;
        }
    }
    if (announce) world_emit_upsert(id);
    return id;
}

}  // namespace brek::tmux_link
