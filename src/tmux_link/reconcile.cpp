#include "tmux_link/reconcile.h"

#include "base/log.h"
#include "base/text.h"
#include "tmux_link/bindings.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tmux/runner.h"
#include "world/world.h"

#include <map>

namespace brek::tmux_link {

using namespace session_log;
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";
constexpr int64_t kRefreshAfter = 60;  // seconds: last_seen_at is refreshed at most once a minute

struct RowSeen {
    int64_t id = 0;
    std::string tmux_name;
    std::string status;
};

std::optional<int64_t> parse_signed(std::string_view s) {
    const std::string t = text::trim(s);
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    int64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (out > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        out = out * 10 + (c - '0');
    }
    return neg ? -out : out;
}

}  // namespace

Result<void> record_session_alias(sql::Connection& conn, int64_t old_id, int64_t canonical_id, double now) {
    BREK_TRY(conn.execute(
        "INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(old_id) DO UPDATE SET canonical_id = excluded.canonical_id",
        old_id, canonical_id, now));
    return {};
}

Result<std::vector<std::pair<std::string, int64_t>>> reconcile_tmux_machine(const std::string& machine_id,
                                                                           const std::vector<LiveTmuxEntry>& live) {
    // A name tmux could not have given is no live session: it gets no row
    // (it would be used as a target later) and stands for nothing.
    std::vector<const LiveTmuxEntry*> valid;
    for (const auto& entry : live) {
        if (is_valid_tmux_name(entry.tmux_name)) valid.push_back(&entry);
        else log::warn(kTarget, "reconcile({}): ignoring invalid tmux name {}", machine_id, text::debug_quoted(entry.tmux_name));
    }
    std::vector<std::pair<std::string, int64_t>> result;
    std::vector<int64_t> noted;
    std::vector<int64_t> closed;
    std::vector<RoleMove> moves;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        const double now = unix_timestamp();
        auto tx = BREK_TRY(sql::Transaction::immediate(conn));

        std::map<std::string, std::pair<int64_t, std::string>> by_name;
        std::map<std::pair<std::string, int64_t>, int64_t> by_identity;
        std::map<int64_t, RowSeen> by_id;
        std::vector<RowSeen> rows;
        {
            auto stmt = BREK_TRY(conn.prepare(
                "SELECT id, tmux_name, status, tmux_native_id, tmux_created_at FROM tmux_sessions "
                "WHERE machine_id = ?1 ORDER BY id ASC"));
            BREK_TRY_VOID(stmt.bind(1, machine_id));
            while (BREK_TRY(stmt.step())) {
                RowSeen r{stmt.int64(0), BREK_TRY(text_lossy(stmt, 1)), BREK_TRY(text_lossy(stmt, 2))};
                by_name[r.tmux_name] = {r.id, r.status};
                const auto native = stmt.text_opt(3);
                const auto created = stmt.int64_opt(4);
                if (native && is_valid_tmux_native_id(*native) && created) by_identity[{*native, *created}] = r.id;
                by_id[r.id] = r;
                rows.push_back(std::move(r));
            }
        }

        for (const LiveTmuxEntry* each : valid) {
            const LiveTmuxEntry& entry = *each;
            const std::string status = entry.is_attached_in_app || entry.is_attached_in_tmux ? "active" : "detached";
            const auto [derived_name, derived_path] = project_from_cwd(machine_id, entry.cwd);
            const std::optional<std::string> native =
                entry.native_id && is_valid_tmux_native_id(*entry.native_id) ? entry.native_id : std::nullopt;
            const std::optional<int64_t> created =
                entry.tmux_created_at > 0 ? std::optional<int64_t>(entry.tmux_created_at) : std::nullopt;
            const std::optional<int64_t> runtime =
                entry.runtime_session_id > 0 ? std::optional<int64_t>(entry.runtime_session_id) : std::nullopt;

            std::optional<int64_t> chosen;
            if (runtime) {
                auto exists = conn.query_int("SELECT EXISTS(SELECT 1 FROM tmux_sessions WHERE id = ?1)", *runtime);
                if (exists && *exists && **exists != 0) chosen = *runtime;
            }
            if (!chosen && native && created)
                if (auto it = by_identity.find({*native, *created}); it != by_identity.end()) chosen = it->second;
            if (!chosen)
                if (auto it = by_name.find(entry.tmux_name); it != by_name.end()) chosen = it->second.first;

            int64_t row_id = 0;
            if (chosen) {
                row_id = *chosen;
                // The live identity belongs to the row chosen now. Another row
                // of the machine still holding it (the session came back under
                // a row id it carried) would make the unique identity index
                // refuse this update on every call from now on.
                if (native && created) {
                    if (auto it = by_identity.find({*native, *created}); it != by_identity.end() && it->second != row_id) {
                        BREK_TRY(conn.execute(
                            "UPDATE tmux_sessions SET tmux_native_id = NULL, tmux_created_at = NULL WHERE machine_id = ?1 "
                            "AND tmux_native_id = ?2 AND tmux_created_at = ?3 AND id <> ?4",
                            machine_id, *native, *created, row_id));
                        by_identity.erase(it);
                    }
                }
                if (!derived_path) {
                    BREK_TRY(conn.execute(
                        "UPDATE tmux_sessions SET status = ?1, last_seen_at = ?2, tmux_name = ?4, "
                        "tmux_native_id = COALESCE(?3, tmux_native_id), tmux_created_at = COALESCE(?5, tmux_created_at) "
                        "WHERE id = ?6 AND (status IS NOT ?1 OR tmux_name IS NOT ?4 OR (?3 IS NOT NULL AND "
                        "tmux_native_id IS NOT ?3) OR (?5 IS NOT NULL AND tmux_created_at IS NOT ?5) OR "
                        "COALESCE(last_seen_at, 0) < ?2 - ?7)",
                        status, now, native, entry.tmux_name, created, row_id, kRefreshAfter));
                } else {
                    const auto project = BREK_TRY(ensure_project(conn, machine_id, derived_name, derived_path));
                    BREK_TRY(conn.execute(
                        "UPDATE tmux_sessions SET status = ?1, last_seen_at = ?2, project_id = ?3, tmux_name = ?4, "
                        "tmux_native_id = COALESCE(?5, tmux_native_id), tmux_created_at = COALESCE(?6, tmux_created_at) "
                        "WHERE id = ?7 AND (status IS NOT ?1 OR project_id IS NOT ?3 OR tmux_name IS NOT ?4 OR "
                        "(?5 IS NOT NULL AND tmux_native_id IS NOT ?5) OR (?6 IS NOT NULL AND tmux_created_at IS NOT ?6) "
                        "OR COALESCE(last_seen_at, 0) < ?2 - ?8)",
                        status, now, project, entry.tmux_name, native, created, row_id, kRefreshAfter));
                }
                if (runtime && *runtime != row_id) BREK_TRY_VOID(record_session_alias(conn, *runtime, row_id, now));
                const auto seen = by_id.find(row_id);
                if (seen == by_id.end() || seen->second.status != status || seen->second.tmux_name != entry.tmux_name)
                    noted.push_back(row_id);
            } else {
                const auto project = BREK_TRY(ensure_project(
                    conn, machine_id, derived_name ? derived_name : std::optional<std::string>(entry.tmux_name),
                    derived_path));
                BREK_TRY(conn.execute(
                    "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, tmux_native_id, tmux_created_at, "
                    "created_at, last_seen_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
                    entry.tmux_name, machine_id, project, native, created, now, status));
                row_id = conn.last_insert_rowid();
                if (runtime && *runtime != row_id) BREK_TRY_VOID(record_session_alias(conn, *runtime, row_id, now));
                noted.push_back(row_id);
            }
            result.emplace_back(entry.tmux_name, row_id);
        }

        if (!valid.empty()) {
            std::set<int64_t> kept;
            for (const auto& [name, id] : result) kept.insert(id);
            for (const auto& row : rows) {
                if (row.status == "closed" || row.status == "resting" || kept.contains(row.id)) continue;
                BREK_TRY(conn.execute(
                    "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1, pane_id = NULL, window_id = NULL "
                    "WHERE id = ?2",
                    now, row.id));
                closed.push_back(row.id);
                if (auto move = BREK_TRY(pass_role_on_close(conn, row.id))) moves.push_back(std::move(*move));
            }
        }
        BREK_TRY_VOID(tx.commit());
    }
    for (const auto& m : moves) emit_role_move(m);
    for (int64_t id : noted) world_emit_upsert(id);
    for (int64_t id : closed) world::emit_session_removed(id);
    return result;
}

Result<int64_t> rebind_local_sessions_by_cwd() {
    // The listing gets the runner's usual deadline; running out counts as tmux failing.
    auto out = tmux::capture(
        tmux::cmd().add_args({"list-sessions", "-F", "#{session_name}|#{session_path}|#{session_id}|#{session_created}"}),
        "", process::Deadline::after(tmux::kTmuxDeadline));
    if (!out || !out->success()) return int64_t{0};
    const std::string text = utf8_lossy(out->stdout_bytes);

    int64_t count = 0;
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    for (const std::string_view line : text::lines(text)) {
        std::vector<std::string_view> f;
        size_t s = 0;
        for (size_t bar; (bar = line.find('|', s)) != std::string_view::npos; s = bar + 1) f.push_back(line.substr(s, bar - s));
        f.push_back(line.substr(s));
        while (f.size() < 4) f.emplace_back();
        const std::string name(f[0]);
        if (name.empty()) continue;
        std::optional<std::string> native = text::trim(f[2]);
        if (native->empty()) native.reset();
        const auto created = parse_signed(f[3]);
        std::optional<int64_t> project;
        if (!text::trim(f[1]).empty()) {
            const auto [pname, ppath] = project_from_cwd("local", std::string(f[1]));
            if (ppath) project = BREK_TRY(ensure_project(conn, "local", pname, ppath));
        }
        count += BREK_TRY(conn.execute(
            "UPDATE tmux_sessions SET project_id = COALESCE(?1, project_id), tmux_native_id = COALESCE(?2, "
            "tmux_native_id), tmux_created_at = COALESCE(?4, tmux_created_at) WHERE id = (SELECT id FROM "
            "tmux_sessions WHERE tmux_name = ?3 AND machine_id = 'local' AND status <> 'closed' ORDER BY id DESC "
            "LIMIT 1) AND ((?1 IS NOT NULL AND (project_id IS NULL OR project_id <> ?1)) OR (?2 IS NOT NULL AND "
            "(tmux_native_id IS NULL OR tmux_native_id <> ?2)) OR (?4 IS NOT NULL AND (tmux_created_at IS NULL OR "
            "tmux_created_at <> ?4)))",
            project, native, name, created));
    }
    if (count > 0)
        log::info(kTarget, "rebind_local_sessions_by_cwd: bound {} session(s) (project_id + tmux_native_id)", count);
    return count;
}

Result<std::vector<TmuxSessionRecord>> restorable_after_shutdown(const std::set<std::string>& live_names) {
    const double cutoff = unix_timestamp() - 604800;
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        std::string(kRecordSelect) +
        "WHERE t.machine_id = 'local' AND t.status IN ('active', 'detached') AND t.agent_kind IN ('claude', 'codex') "
        "AND t.agent_session_id IS NOT NULL AND t.agent_session_id <> '' "
        "AND COALESCE(t.last_seen_at, t.created_at) >= ?1 ORDER BY t.id DESC"));
    BREK_TRY_VOID(stmt.bind(1, cutoff));
    auto rows = BREK_TRY(collect_records(stmt));
    std::vector<TmuxSessionRecord> out;
    std::set<std::string> conversations;
    for (auto& r : rows) {
        if (r.tmux_name.empty() || live_names.contains(r.tmux_name)) continue;
        if (!conversations.insert(r.agent_session_id.value_or("")).second) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::set<std::string> live_local_tmux_names() {
    std::set<std::string> names;
    if (auto live = list_live_sessions())
        for (auto& s : *live) names.insert(std::move(s.name));
    return names;
}

}  // namespace brek::tmux_link
