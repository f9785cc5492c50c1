#include "tmux_link/sweeps.h"

#include "base/log.h"
#include "base/text.h"
#include "process.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "session_log/projects.h"
#include "tmux_link/reconcile.h"
#include "session_log/roles.h"
#include "session_log/terminal_log.h"
#include "tmux_link/tmux_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace brek::tmux_link {

using namespace session_log;
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";
constexpr std::string_view kFfi = "brek_core::ffi";
constexpr int64_t kBatch = 200;
constexpr double kStartTolerance = 2.0;

struct AppRun {
    int64_t id = 0;
    int64_t pid = 0;
    double started_at = 0;
    double last_seen = 0;
    std::optional<std::string> lock_path;
};

enum class Verdict { Alive, Dead, Unknown };

// A recorded lock path is used (opened, deleted) only when it is one of our
// own run lock files: the database is a file others could have edited.
std::optional<fs::path> own_lock_file(const std::optional<std::string>& recorded) {
    if (!recorded || recorded->empty()) return std::nullopt;
    auto dir = runs_dir();
    if (!dir) return std::nullopt;
    const fs::path p = fs::path(*recorded).lexically_normal();
    if (p.parent_path() != dir->lexically_normal()) return std::nullopt;
    const std::string name = p.filename().string();
    if (!name.starts_with("run-") || !name.ends_with(".lock") || name.size() <= 9) return std::nullopt;
    for (char c : std::string_view(name).substr(4, name.size() - 9))
        if (c < '0' || c > '9') return std::nullopt;
    return p;
}

Verdict judge_by_lock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Verdict::Unknown;
    Verdict v = Verdict::Unknown;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        v = Verdict::Dead;
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        v = Verdict::Alive;
    }
    ::close(fd);
    return v;
}

Verdict judge_by_pid(const AppRun& run) {
    if (run.pid <= 0 || run.pid > INT32_MAX) return Verdict::Unknown;
    if (::kill(static_cast<pid_t>(run.pid), 0) != 0 && errno != EPERM) return Verdict::Dead;
    // The pid is in use; it is still this run's process only if it started with the run.
    process::Command ps("/bin/ps");
    ps.add_args({"-o", "etime=", "-p", std::to_string(run.pid)});
    auto out = process::run(ps, "", process::Deadline::after(std::chrono::seconds(10)), 65536);
    if (!out || !out->success()) return Verdict::Unknown;
    const auto elapsed = detail::parse_etime(text::trim(out->stdout_bytes));
    if (!elapsed) return Verdict::Unknown;
    const double started = unix_timestamp() - static_cast<double>(*elapsed);
    return started <= run.started_at + kStartTolerance ? Verdict::Alive : Verdict::Unknown;
}

// Runs a batch statement (?1, ?2 set by the caller, LIMIT as the last
// parameter) until a batch changes fewer than the batch size.
template <typename... Args>
Result<int64_t> close_in_batches(std::string_view sql, const Args&... args) {
    int64_t total = 0;
    for (;;) {
        int changed = 0;
        {
            auto rw = BREK_TRY(shared_rw());
            changed = BREK_TRY(rw->execute(sql, args..., kBatch));
        }
        total += changed;
        if (changed <= kBatch - 1) return total;
    }
}

}  // namespace

namespace detail {

std::optional<int64_t> parse_etime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto number = [](std::string_view s) -> std::optional<int64_t> {
        if (s.empty() || s.size() > 12) return std::nullopt;
        int64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    int64_t days = 0;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto d = number(text.substr(0, dash));
        if (!d) return std::nullopt;
        days = *d;
        text.remove_prefix(dash + 1);
    }
    int64_t total = 0;
    int parts = 0;
    for (;;) {
        const auto colon = text.find(':');
        auto part = number(text.substr(0, colon));
        if (!part || ++parts > 3) return std::nullopt;
        total = total * 60 + *part;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return days * 86400 + total;
}

}  // namespace detail

Result<int64_t> close_orphaned_sessions() {
    std::vector<AppRun> runs;
    {
        auto rw = BREK_TRY(shared_rw());
        auto stmt = BREK_TRY(rw->prepare("SELECT id, pid, started_at, last_seen, lock_path FROM app_runs WHERE id != ?1"));
        BREK_TRY_VOID(stmt.bind(1, app_run_id().value_or(-1)));
        while (BREK_TRY(stmt.step()))
            runs.push_back({stmt.int64(0), stmt.int64(1), stmt.real(2), stmt.real(3), stmt.text_opt(4)});
    }
    int64_t closed = 0;
    int64_t unjudged = 0;
    for (const auto& run : runs) {
        const auto lock = own_lock_file(run.lock_path);
        Verdict v = lock ? judge_by_lock(*lock) : Verdict::Unknown;
        if (v == Verdict::Unknown) v = judge_by_pid(run);
        if (v == Verdict::Alive) continue;
        if (v == Verdict::Unknown) {
            ++unjudged;
            log::warn(kTarget, "session_log: run {} (pid {}) could not be judged alive or dead; its session rows stay open",
                      run.id, run.pid);
            continue;
        }
        closed += BREK_TRY(close_in_batches(
            "UPDATE sessions SET ended_at = MAX(started_at, ?1) WHERE id IN (SELECT id FROM sessions WHERE "
            "owner_run_id = ?2 AND ended_at IS NULL LIMIT ?3)",
            run.last_seen, run.id));
        if (lock) {
            std::error_code ec;
            fs::remove(*lock, ec);
        }
        if (auto rw = shared_rw()) (void)rw->conn().execute("DELETE FROM app_runs WHERE id = ?1", run.id);
    }

    std::vector<int64_t> pids;
    {
        auto rw = BREK_TRY(shared_rw());
        pids = BREK_TRY(unowned_open_pids(rw.conn(), static_cast<int64_t>(::getpid())));
    }
    for (int64_t pid : pids) {
        if (process_alive(pid)) {
            log::warn(kTarget,
                      "session_log: open rows owned by pid {} have no app_runs row and the pid is in use; leaving them open",
                      pid);
            ++unjudged;
            continue;
        }
        closed += BREK_TRY(close_in_batches(
            "UPDATE sessions SET ended_at = started_at WHERE id IN (SELECT s.id FROM sessions s LEFT JOIN app_runs r "
            "ON r.id = s.owner_run_id WHERE s.ended_at IS NULL AND s.owner_pid = ?1 AND r.id IS NULL LIMIT ?2)",
            pid));
    }
    if (closed > 0) log::info(kTarget, "session_log: closed {} session row(s) whose owning process is gone", closed);
    if (unjudged > 0)
        log::warn(kTarget, "session_log: {} owner(s) could not be judged; their rows stay open", unjudged);
    return closed;
}

Result<int64_t> sweep_corrupt_tmux_names() {
    constexpr std::string_view kBadName =
        "(length(tmux_name) <> length(CAST(tmux_name AS BLOB)) OR tmux_name LIKE '%|%' OR tmux_name = '' OR "
        "tmux_name GLOB '*[^A-Za-z0-9._-]*')";
    constexpr std::string_view kGarbageNative =
        "(status <> 'active' AND tmux_native_id IS NOT NULL AND tmux_native_id <> '' AND (tmux_native_id NOT GLOB "
        "'$*' OR length(tmux_native_id) <> length(CAST(tmux_native_id AS BLOB))))";
    const auto started = std::chrono::steady_clock::now();
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));

    // Rows that history still references stay. The inbox's references count
    // too: with foreign keys on, deleting a row a message points at would fail
    // the whole sweep on every launch.
    std::string guard = "1=1";
    const std::pair<const char*, const char*> refs[] = {{"sessions", "tmux_session_id"},
                                                        {"project_managers", "session_id"},
                                                        {"session_snapshots", "tmux_session_id"},
                                                        {"session_id_aliases", "canonical_id"},
                                                        {"agent_inbox", "to_session_id"},
                                                        {"agent_inbox", "from_session_id"}};
    for (const auto& [table, column] : refs) {
        auto n = BREK_TRY(conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", table));
        if (n && *n > 0)
            guard += fmt::format(" AND id NOT IN (SELECT {1} FROM {0} WHERE {1} IS NOT NULL)", table, column);
    }
    const int64_t deleted =
        BREK_TRY(conn.execute(fmt::format("DELETE FROM tmux_sessions WHERE ({} OR {}) AND {}", kBadName, kGarbageNative, guard)));
    const int64_t repaired =
        BREK_TRY(conn.execute(fmt::format("UPDATE tmux_sessions SET tmux_native_id = NULL WHERE {}", kGarbageNative)));
    const int64_t kept =
        BREK_TRY(conn.query_int(fmt::format("SELECT COUNT(*) FROM tmux_sessions WHERE {}", kBadName))).value_or(0);
    std::string project_guard;
    for (const char* table : {"project_memory", "house_rules"})
        if (conn.table_exists(table))
            project_guard += fmt::format(" AND id NOT IN (SELECT project_id FROM {} WHERE project_id IS NOT NULL)", table);
    const int64_t dropped = BREK_TRY(conn.execute(
        "DELETE FROM projects WHERE (project_path IS NULL OR project_path = '') AND id NOT IN (SELECT project_id FROM "
        "tmux_sessions WHERE project_id IS NOT NULL) AND id NOT IN (SELECT project_id FROM sessions WHERE project_id IS "
        "NOT NULL) AND id NOT IN (SELECT project_id FROM session_snapshots WHERE project_id IS NOT NULL)" +
        project_guard));
    BREK_TRY_VOID(tx.commit());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (deleted || repaired || kept || dropped || ms > 1000)
        log::info(kTarget,
                  "sweep_corrupt_tmux_names: deleted {} corrupt row(s), repaired {} garbage native id(s), kept {} "
                  "bad-name row(s) that history still references, dropped {} orphan placeholder project(s) in {}ms",
                  deleted, repaired, kept, dropped, ms);
    return deleted;
}

Result<int64_t> cleanup_stale_tmux_sessions() {
    std::set<std::string> live;
    if (auto sessions = list_live_sessions())
        for (auto& s : *sessions) live.insert(std::move(s.name));
    std::vector<RoleMove> moves;
    int64_t closed = 0;
    {
        auto rw = BREK_TRY(shared_rw());
        auto& conn = rw.conn();
        std::vector<int64_t> stale;
        {
            auto stmt = BREK_TRY(
                conn.prepare("SELECT id, tmux_name FROM tmux_sessions WHERE status = 'active' AND machine_id = 'local'"));
            while (BREK_TRY(stmt.step())) {
                if (stmt.is_null(1)) continue;
                if (!live.contains(BREK_TRY(text_lossy(stmt, 1)))) stale.push_back(stmt.int64(0));
            }
        }
        for (int64_t id : stale) {
            BREK_TRY(conn.execute(
                "UPDATE tmux_sessions SET status = 'closed', last_seen_at = ?1, pane_id = NULL, window_id = NULL "
                "WHERE id = ?2",
                unix_timestamp(), id));
            ++closed;
            if (auto move = BREK_TRY(pass_role_on_close(conn, id))) moves.push_back(std::move(*move));
        }
    }
    for (const auto& m : moves) emit_role_move(m);
    if (closed > 0) log::info(kTarget, "session_log: cleaned up {} stale local tmux session records", closed);
    return closed;
}

Result<int64_t> dedup_churn_session_rows() {
    auto conn = BREK_TRY(open_db());
    BREK_TRY_VOID(conn.set_busy_timeout(30000));
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    std::vector<std::pair<int64_t, int64_t>> pairs;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT c.id, l.id FROM tmux_sessions c JOIN tmux_sessions l ON l.machine_id = c.machine_id AND "
            "l.tmux_name = c.tmux_name AND l.project_id IS c.project_id AND l.status <> 'closed' "
            "WHERE c.status = 'closed'"));
        while (BREK_TRY(stmt.step())) pairs.emplace_back(stmt.int64(0), stmt.int64(1));
    }
    // The inbox creates its table on first use; a file without it has no messages to move.
    std::vector<std::pair<const char*, const char*>> refs = {{"sessions", "tmux_session_id"},
                                                             {"session_snapshots", "tmux_session_id"},
                                                             {"agent_inbox", "to_session_id"},
                                                             {"agent_inbox", "from_session_id"}};
    std::erase_if(refs, [&](const auto& r) { return !conn.table_exists(r.first); });
    std::set<int64_t> done;
    const double now = unix_timestamp();
    for (const auto& [closed, open] : pairs) {
        if (!done.insert(closed).second) continue;
        for (const auto& [table, column] : refs)
            BREK_TRY(conn.execute(fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", table, column), open, closed));
        BREK_TRY(conn.execute("UPDATE session_id_aliases SET canonical_id = ?1 WHERE canonical_id = ?2", open, closed));
        BREK_TRY_VOID(record_session_alias(conn, closed, open, now));
        BREK_TRY(conn.execute("DELETE FROM tmux_sessions WHERE id = ?1", closed));
    }
    BREK_TRY_VOID(tx.commit());
    log::info(kTarget, "dedup_churn_session_rows: merged+deleted {} stale duplicate row(s)", done.size());
    return static_cast<int64_t>(done.size());
}

Result<int64_t> dedupe_agent_session_bindings() {
    auto rw = BREK_TRY(shared_rw());
    const int64_t cleared = BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET agent_session_id = NULL WHERE agent_session_id IS NOT NULL AND agent_session_id != '' "
        "AND id NOT IN (SELECT COALESCE(MAX(CASE WHEN status <> 'closed' THEN id END), MAX(id)) FROM tmux_sessions "
        "WHERE agent_session_id IS NOT NULL AND agent_session_id != '' GROUP BY machine_id, agent_session_id)"));
    if (cleared > 0) log::info(kTarget, "session_log: cleared {} duplicate agent_session_id binding(s)", cleared);
    return cleared;
}

Result<int64_t> prune_unresumable_claude_bindings() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return int64_t{0};
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    std::vector<int64_t> lost;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT t.id, t.agent_session_id, p.project_path FROM tmux_sessions t JOIN projects p ON p.id = t.project_id "
            "WHERE t.agent_kind = 'claude' AND t.agent_session_id IS NOT NULL AND t.agent_session_id != '' AND "
            "p.project_path IS NOT NULL AND p.project_path != '' AND t.machine_id = 'local'"));
        for (;;) {
            auto more = stmt.step();
            if (!more || !*more) break;
            if (stmt.column_type(0) != 1 /* SQLITE_INTEGER */) continue;
            const std::string conversation = stmt.text(1);
            std::string folder = stmt.text(2);
            for (char& c : folder)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
            // A conversation id that would step out of the transcript folder names no transcript.
            const bool plain = conversation.find('/') == std::string::npos && conversation != "." && conversation != "..";
            const std::string path = std::string(home) + "/.claude/projects/" + folder + "/" + conversation + ".jsonl";
            std::error_code ec;
            if (!plain || !fs::exists(path, ec)) lost.push_back(stmt.int64(0));
        }
    }
    for (int64_t id : lost) BREK_TRY(conn.execute("UPDATE tmux_sessions SET agent_session_id = NULL WHERE id = ?1", id));
    if (!lost.empty())
        log::info(kTarget, "session_log: cleared {} unresumable claude binding(s) (no transcript under project)",
                  lost.size());
    return static_cast<int64_t>(lost.size());
}

Result<int64_t> close_stale_client_sessions(double max_age_seconds) {
    auto rw = BREK_TRY(shared_rw());
    const int64_t closed = BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET status = 'closed' WHERE status IN ('active', 'detached') AND machine_id IN "
        "('ios', 'iphone', 'web', 'android') AND COALESCE(last_seen_at, created_at, 0) < ?1",
        unix_timestamp() - max_age_seconds));
    if (closed > 0) log::info(kTarget, "session_log: closed {} stale client session row(s)", closed);
    return closed;
}

int64_t cleanup_at_launch() {
    // The application's first call into the registry: from here on the
    // registry sees this computer's real tmux sessions (without them the
    // stale-row sweep would take every active row for dead).
    install_live_tmux_lister();
    if (auto r = canonicalize_projects(); !r) log::warn(kFfi, "canonicalize_projects failed: {}", r.error().message);
    if (auto r = close_orphaned_sessions(); !r)
        log::warn(kFfi, "close_orphaned_sessions failed: {}", r.error().message);
    else if (*r > 0)
        log::info(kFfi, "close_orphaned_sessions: closed {} row(s)", *r);
    if (auto r = sweep_corrupt_tmux_names(); !r)
        log::warn(kFfi, "sweep_corrupt_tmux_names failed: {}", r.error().message);
    if (auto r = rebind_local_sessions_by_cwd(); !r)
        log::warn(kFfi, "rebind_local_sessions_by_cwd failed: {}", r.error().message);
    const auto stale = cleanup_stale_tmux_sessions();
    if (auto r = dedup_churn_session_rows(); !r)
        log::warn(kFfi, "dedup_churn_session_rows failed: {}", r.error().message);
    if (auto r = dedupe_agent_session_bindings(); !r)
        log::warn(kFfi, "dedupe_agent_session_bindings failed: {}", r.error().message);
    if (auto r = prune_unresumable_claude_bindings(); !r)
        log::warn(kFfi, "prune_unresumable_claude_bindings failed: {}", r.error().message);
    return stale ? *stale : -1;
}

}  // namespace brek::tmux_link
