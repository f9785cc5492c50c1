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

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace brek::tmux_link {

using namespace session_log;
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";
constexpr int64_t kRefreshAfter = 60;  // seconds: last_seen_at is refreshed at most once a minute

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

namespace {

// Entries handled per transaction: each holds the shared write connection
// for a few milliseconds, far inside other writers' 5 s busy time-out, and
// lets them in between.
constexpr size_t kBatch = 500;

// The statements a reconcile runs for every entry, prepared once per batch.
struct ReconcileStatements {
    sql::Statement row_exists, by_identity, by_name, row_seen, free_identity, update_plain, update_project, insert;

    static Result<ReconcileStatements> prepare(sql::Connection& conn) {
        ReconcileStatements s;
        s.row_exists = BREK_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM tmux_sessions WHERE id = ?1)"));
        s.by_identity = BREK_TRY(conn.prepare(
            "SELECT id FROM tmux_sessions WHERE machine_id = ?1 AND tmux_native_id = ?2 AND tmux_created_at = ?3"));
        // The newest row of the name, whatever its state: a closed row comes
        // back. '+' keeps the planner on the name index: walking the machine's
        // index in id order to satisfy ORDER BY scans every row of the machine.
        s.by_name = BREK_TRY(conn.prepare(
            "SELECT id FROM tmux_sessions WHERE tmux_name = ?2 AND +machine_id = ?1 ORDER BY id DESC LIMIT 1"));
        s.row_seen = BREK_TRY(conn.prepare("SELECT tmux_name, status FROM tmux_sessions WHERE id = ?1 AND machine_id = ?2"));
        s.free_identity = BREK_TRY(conn.prepare(
            "UPDATE tmux_sessions SET tmux_native_id = NULL, tmux_created_at = NULL WHERE machine_id = ?1 "
            "AND tmux_native_id = ?2 AND tmux_created_at = ?3 AND id <> ?4"));
        s.update_plain = BREK_TRY(conn.prepare(
            "UPDATE tmux_sessions SET status = ?1, last_seen_at = ?2, tmux_name = ?4, "
            "tmux_native_id = COALESCE(?3, tmux_native_id), tmux_created_at = COALESCE(?5, tmux_created_at) "
            "WHERE id = ?6 AND (status IS NOT ?1 OR tmux_name IS NOT ?4 OR (?3 IS NOT NULL AND "
            "tmux_native_id IS NOT ?3) OR (?5 IS NOT NULL AND tmux_created_at IS NOT ?5) OR "
            "COALESCE(last_seen_at, 0) < ?2 - ?7)"));
        s.update_project = BREK_TRY(conn.prepare(
            "UPDATE tmux_sessions SET status = ?1, last_seen_at = ?2, project_id = ?3, tmux_name = ?4, "
            "tmux_native_id = COALESCE(?5, tmux_native_id), tmux_created_at = COALESCE(?6, tmux_created_at) "
            "WHERE id = ?7 AND (status IS NOT ?1 OR project_id IS NOT ?3 OR tmux_name IS NOT ?4 OR "
            "(?5 IS NOT NULL AND tmux_native_id IS NOT ?5) OR (?6 IS NOT NULL AND tmux_created_at IS NOT ?6) "
            "OR COALESCE(last_seen_at, 0) < ?2 - ?8)"));
        s.insert = BREK_TRY(conn.prepare(
            "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, tmux_native_id, tmux_created_at, "
            "created_at, last_seen_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)"));
        return s;
    }
};

// Resets, binds and steps once: the first column of the first row, if any.
template <typename... Args>
Result<std::optional<int64_t>> first_int(sql::Statement& stmt, const Args&... args) {
    stmt.reset();
    BREK_TRY_VOID(stmt.bind_all(args...));
    if (!BREK_TRY(stmt.step())) return std::optional<int64_t>{};
    return stmt.int64_opt(0);
}

template <typename... Args>
Result<void> run_with(sql::Statement& stmt, const Args&... args) {
    stmt.reset();
    BREK_TRY_VOID(stmt.bind_all(args...));
    return stmt.run();
}

}  // namespace

Result<std::vector<std::pair<std::string, int64_t>>> reconcile_tmux_machine(const std::string& machine_id,
                                                                           const std::vector<LiveTmuxEntry>& live) {
    // A name tmux could not have given is no live session: it gets no row
    // (it would be used as a target later) and stands for nothing.
    std::vector<const LiveTmuxEntry*> valid;
    valid.reserve(live.size());
    for (const auto& entry : live) {
        if (is_valid_tmux_name(entry.tmux_name)) valid.push_back(&entry);
        else log::warn(kTarget, "reconcile({}): ignoring invalid tmux name {}", machine_id, text::debug_quoted(entry.tmux_name));
    }
    std::vector<std::pair<std::string, int64_t>> result;
    result.reserve(valid.size());
    std::vector<int64_t> noted;
    std::vector<int64_t> closed;
    std::vector<RoleMove> moves;
    const double now = unix_timestamp();

    // The rows open when the reconcile starts are the ones it may close; a
    // row another writer adds between batches is left alone.
    std::vector<int64_t> open_at_start;

    // Projects named by a folder or a session name, looked up once per reconcile.
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::optional<int64_t>> projects;
    for (size_t begin = 0; begin < valid.size(); begin += kBatch) {
        // Between batches, a moment for writers waiting on the shared connection.
        if (begin > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        auto tx = BREK_TRY(sql::Transaction::immediate(conn));
        if (begin == 0) {
            auto open = BREK_TRY(conn.prepare(
                "SELECT id FROM tmux_sessions WHERE machine_id = ?1 AND status NOT IN ('closed', 'resting') ORDER BY id"));
            BREK_TRY_VOID(open.bind(1, machine_id));
            while (BREK_TRY(open.step())) open_at_start.push_back(open.int64(0));
        }
        auto st = BREK_TRY(ReconcileStatements::prepare(conn));
        const auto project_for = [&](const std::optional<std::string>& name,
                                     const std::optional<std::string>& path) -> Result<std::optional<int64_t>> {
            auto key = std::make_pair(name, path);
            if (auto it = projects.find(key); it != projects.end()) return it->second;
            auto id = BREK_TRY(ensure_project(conn, machine_id, name, path));
            projects.emplace(std::move(key), id);
            return id;
        };
        const size_t end = std::min(valid.size(), begin + kBatch);
        for (size_t i = begin; i < end; ++i) {
            const LiveTmuxEntry& entry = *valid[i];
            const std::string status = entry.is_attached_in_app || entry.is_attached_in_tmux ? "active" : "detached";
            const auto [derived_name, derived_path] = project_from_cwd(machine_id, entry.cwd);
            const std::optional<std::string> native =
                entry.native_id && is_valid_tmux_native_id(*entry.native_id) ? entry.native_id : std::nullopt;
            const std::optional<int64_t> created =
                entry.tmux_created_at > 0 ? std::optional<int64_t>(entry.tmux_created_at) : std::nullopt;
            const std::optional<int64_t> runtime =
                entry.runtime_session_id > 0 ? std::optional<int64_t>(entry.runtime_session_id) : std::nullopt;

            std::optional<int64_t> chosen;
            if (runtime && BREK_TRY(first_int(st.row_exists, *runtime)).value_or(0) != 0) chosen = *runtime;
            if (!chosen && native && created) chosen = BREK_TRY(first_int(st.by_identity, machine_id, *native, *created));
            if (!chosen) chosen = BREK_TRY(first_int(st.by_name, machine_id, entry.tmux_name));

            int64_t row_id = 0;
            if (chosen) {
                row_id = *chosen;
                std::optional<std::pair<std::string, std::string>> seen;
                st.row_seen.reset();
                BREK_TRY_VOID(st.row_seen.bind_all(row_id, machine_id));
                if (BREK_TRY(st.row_seen.step()))
                    seen.emplace(BREK_TRY(text_lossy(st.row_seen, 0)), BREK_TRY(text_lossy(st.row_seen, 1)));
                st.row_seen.reset();
                // The live identity belongs to the row chosen now. Another row
                // of the machine still holding it (the session came back under
                // a row id it carried) would make the unique identity index
                // refuse this update on every call from now on.
                if (native && created) BREK_TRY_VOID(run_with(st.free_identity, machine_id, *native, *created, row_id));
                if (!derived_path) {
                    BREK_TRY_VOID(run_with(st.update_plain, status, now, native, entry.tmux_name, created, row_id,
                                           kRefreshAfter));
                } else {
                    const auto project = BREK_TRY(project_for(derived_name, derived_path));
                    BREK_TRY_VOID(run_with(st.update_project, status, now, project, entry.tmux_name, native, created,
                                           row_id, kRefreshAfter));
                }
                if (runtime && *runtime != row_id) BREK_TRY_VOID(record_session_alias(conn, *runtime, row_id, now));
                if (!seen || seen->second != status || seen->first != entry.tmux_name) noted.push_back(row_id);
            } else {
                const auto project = BREK_TRY(project_for(
                    derived_name ? derived_name : std::optional<std::string>(entry.tmux_name), derived_path));
                BREK_TRY_VOID(run_with(st.insert, entry.tmux_name, machine_id, project, native, created, now, status));
                row_id = conn.last_insert_rowid();
                if (runtime && *runtime != row_id) BREK_TRY_VOID(record_session_alias(conn, *runtime, row_id, now));
                noted.push_back(row_id);
            }
            result.emplace_back(entry.tmux_name, row_id);
        }
        st = ReconcileStatements();
        BREK_TRY_VOID(tx.commit());
    }

    if (!valid.empty()) {
        std::set<int64_t> kept;
        for (const auto& [name, id] : result) kept.insert(id);
        std::vector<int64_t> to_close;
        for (int64_t id : open_at_start)
            if (!kept.contains(id)) to_close.push_back(id);
        for (size_t begin = 0; begin < to_close.size(); begin += kBatch) {
            auto rw = BREK_TRY(shared_rw());
            auto& conn = rw.conn();
            auto tx = BREK_TRY(sql::Transaction::immediate(conn));
            auto close = BREK_TRY(conn.prepare(
                "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1, pane_id = NULL, window_id = NULL "
                "WHERE id = ?2 AND status NOT IN ('closed', 'resting')"));
            std::vector<int64_t> closed_here;
            std::vector<RoleMove> moves_here;
            for (size_t i = begin; i < std::min(to_close.size(), begin + kBatch); ++i) {
                BREK_TRY_VOID(run_with(close, now, to_close[i]));
                if (conn.changes() == 0) continue;
                closed_here.push_back(to_close[i]);
                if (auto move = BREK_TRY(pass_role_on_close(conn, to_close[i]))) moves_here.push_back(std::move(*move));
            }
            close = sql::Statement();
            BREK_TRY_VOID(tx.commit());
            closed.insert(closed.end(), closed_here.begin(), closed_here.end());
            for (auto& m : moves_here) moves.push_back(std::move(m));
        }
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
