#include "central_stream/central_stream.h"

#include "base/log.h"
#include "base/text.h"
#include "machine/machine.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"
#include "session_log/records.h"

namespace brek::central_stream {
namespace {

constexpr std::string_view kTarget = "brek_core::central_stream";

// A lookup's answer with every error folded into "none".
std::optional<int64_t> id_or_none(const Result<std::optional<int64_t>>& r) {
    return r ? *r : std::nullopt;
}

std::string machine_kind(std::string_view machine_id) {
    const std::string trimmed = text::trim(machine_id);
    if (trimmed.empty() || trimmed == "local" || trimmed == "host") return "local";
    return machine::is_peer_among(trimmed, machine::configured_ids()) ? "peer" : "ssh";
}

Result<void> mirror_rows(sql::Connection& conn, const session_log::TmuxSessionRecord& r) {
    BREK_TRY(conn.execute("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES (?1, ?2, ?3)", r.machine_id,
                          r.machine_id, machine_kind(r.machine_id)));

    std::optional<int64_t> project;
    if (r.project_path && !r.project_path->empty()) {
        BREK_TRY(conn.execute("INSERT OR IGNORE INTO cs_projects (machine_id, path, name) VALUES (?1, ?2, ?3)",
                              r.machine_id, *r.project_path, r.project_name));
        project = BREK_TRY(conn.query_int("SELECT id FROM cs_projects WHERE machine_id = ?1 AND path = ?2",
                                          r.machine_id, *r.project_path));
        if (project && r.project_id)
            BREK_TRY(conn.execute(
                "UPDATE cs_projects SET legacy_project_id = ?1 WHERE id = ?2 AND legacy_project_id IS NULL "
                "AND NOT EXISTS (SELECT 1 FROM cs_projects WHERE legacy_project_id = ?1)",
                *r.project_id, *project));
    }

    // The pane now belongs to this session: older rows on the machine that
    // still name it let go, or the unique pane index refuses the upsert.
    if (r.pane_id && !r.pane_id->empty())
        BREK_TRY(
            conn.execute("UPDATE cs_agent_sessions SET pane_id = NULL, window_id = NULL WHERE machine_id = ?1 "
                         "AND pane_id = ?2 AND (legacy_session_id IS NULL OR legacy_session_id <> ?3)",
                         r.machine_id, *r.pane_id, r.id));

    BREK_TRY(conn.execute(
        "INSERT INTO cs_agent_sessions (legacy_session_id, machine_id, project_id, tmux_name, pane_id, window_id, "
        "display_name, role, agent_kind, agent_uuid, status, created_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(legacy_session_id) DO UPDATE SET project_id = excluded.project_id, tmux_name = "
        "excluded.tmux_name, "
        "pane_id = excluded.pane_id, window_id = excluded.window_id, display_name = excluded.display_name, "
        "role = excluded.role, agent_kind = excluded.agent_kind, agent_uuid = excluded.agent_uuid, "
        "status = excluded.status, last_seen_at = excluded.last_seen_at",
        r.id, r.machine_id, project, r.tmux_name, r.pane_id, r.window_id, r.display_name, r.role, r.agent_kind,
        r.agent_session_id, r.status, r.created_at, r.last_seen_at));
    return {};
}

}  // namespace

void mirror_session(int64_t id) {
    if (!enabled() || id < 1) return;
    auto record = session_log::load_session(id);
    if (!record || !*record) return;
    auto rw = session_log::shared_rw();
    if (!rw) {
        log::warn(kTarget, "central_stream: mirror_session #{} no conn: {}", id, rw.error().message);
        return;
    }
    if (auto r = mirror_rows(rw->conn(), **record); !r)
        log::warn(kTarget, "central_stream: mirror_session #{} failed: {}", id, r.error().message);
}

std::optional<int64_t> cs_session_id(sql::Connection& conn, int64_t id) {
    return id_or_none(conn.query_int("SELECT id FROM cs_agent_sessions WHERE legacy_session_id = ?1", id));
}

std::optional<int64_t> cs_session_id_for(int64_t id) {
    auto rw = session_log::shared_rw();
    return rw ? cs_session_id(rw->conn(), id) : std::nullopt;
}

std::optional<int64_t> cs_session_for_legacy(sql::Connection& conn, int64_t id) {
    return enabled() ? cs_session_id(conn, id) : std::nullopt;
}

std::optional<int64_t> legacy_session_id_for(int64_t cs_id) {
    auto rw = session_log::shared_rw();
    if (!rw) return std::nullopt;
    return id_or_none(rw->conn().query_int("SELECT legacy_session_id FROM cs_agent_sessions WHERE id = ?1", cs_id));
}

std::optional<int64_t> cs_session_project_id(const std::string& tmux_name, const std::string& machine_id) {
    auto rw = session_log::shared_rw();
    if (!rw) return std::nullopt;
    return id_or_none(
        rw->conn().query_int("SELECT project_id FROM cs_agent_sessions WHERE tmux_name = ?1 AND machine_id = ?2 "
                             "AND status IN ('active', 'detached') AND project_id IS NOT NULL ORDER BY id DESC LIMIT 1",
                             tmux_name, machine_id));
}

std::optional<int64_t> active_session_project_id(const std::string& tmux_name, const std::string& machine_id) {
    if (enabled()) return cs_session_project_id(tmux_name, machine_id);
    auto record = session_log::find_session_by_name_and_machine(tmux_name, machine_id);
    return record && *record ? (*record)->project_id : std::nullopt;
}

std::optional<int64_t> session_with_turns(sql::Connection& conn, const std::string& tmux_name,
                                          const std::string& machine_id) {
    if (!enabled()) return std::nullopt;
    return id_or_none(
        conn.query_int("SELECT s.id FROM cs_agent_sessions s WHERE s.tmux_name = ?1 AND s.machine_id = ?2 "
                       "AND EXISTS (SELECT 1 FROM cs_turns t WHERE t.session_id = s.id) ORDER BY s.id DESC LIMIT 1",
                       tmux_name, machine_id));
}

std::optional<int64_t> cs_project_id_for_legacy(sql::Connection& conn, int64_t legacy_project_id) {
    if (auto direct =
            id_or_none(conn.query_int("SELECT id FROM cs_projects WHERE legacy_project_id = ?1", legacy_project_id)))
        return direct;
    return id_or_none(
        conn.query_int("SELECT c.id FROM cs_projects c JOIN projects p ON p.machine_id = c.machine_id "
                       "AND p.project_path = c.path WHERE p.id = ?1 LIMIT 1",
                       legacy_project_id));
}

std::optional<int64_t> cs_project_id_for_name(std::string_view name) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    auto rw = session_log::shared_rw();
    if (!rw) return std::nullopt;
    return id_or_none(rw->conn().query_int(
        "SELECT p.id FROM cs_projects p WHERE lower(p.name) = lower(?1) ORDER BY "
        "(p.legacy_project_id IS NOT NULL) DESC, "
        "(SELECT COUNT(*) FROM cs_project_memory m WHERE m.project_id = p.id) DESC, p.id DESC LIMIT 1",
        trimmed));
}

std::optional<int64_t> active_project_id_for_ref(std::string_view ref) {
    const std::string trimmed = text::trim(ref);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.front() == '/' || trimmed.front() == '~') {
        const std::string folder = session_log::normalize_project_path("local", trimmed);
        const auto legacy = id_or_none(session_log::project_id_for_path("local", folder));
        if (!enabled()) return legacy;
        auto rw = session_log::shared_rw();
        if (!rw) return std::nullopt;
        if (auto cs = id_or_none(
                rw->conn().query_int("SELECT id FROM cs_projects WHERE machine_id = 'local' AND path = ?1", folder)))
            return cs;
        return legacy ? cs_project_id_for_legacy(rw->conn(), *legacy) : std::nullopt;
    }
    if (enabled()) return cs_project_id_for_name(trimmed);
    auto ids = session_log::project_ids_for_name(trimmed);
    return ids && !ids->empty() ? std::optional<int64_t>(ids->front()) : std::nullopt;
}

std::optional<std::string> cs_project_name(int64_t cs_project_id) {
    auto rw = session_log::shared_rw();
    if (!rw) return std::nullopt;
    auto name = rw->conn().query_text("SELECT name FROM cs_projects WHERE id = ?1", cs_project_id);
    return name ? *name : std::nullopt;
}

bool claim_cs_session_nudge(int64_t cs_session_id, std::string_view nudge_id) {
    if (cs_session_id < 1 || nudge_id.empty()) return false;
    auto rw = session_log::shared_rw();
    if (!rw) return false;
    auto changed = rw->conn().execute(
        "INSERT OR IGNORE INTO cs_session_nudges (session_id, nudge_id, fired_at) "
        "VALUES (?1, ?2, CAST(strftime('%s','now') AS REAL))",
        cs_session_id, nudge_id);
    return changed && *changed > 0;
}

}  // namespace brek::central_stream
