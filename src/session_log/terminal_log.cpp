#include "session_log/terminal_log.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace fs = std::filesystem;

namespace brek::session_log {

struct LogSender::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LogMessage> queue;
    bool receiver_gone = false;
    bool writing = false;               // a batch is being written
    std::condition_variable idle;       // the queue is empty and nothing is being written
    bool reopen = false;                // open sessions.db afresh before the next batch (tests)
};

bool LogSender::send(LogMessage message) const {
    if (!m_channel) return false;
    {
        std::lock_guard lock(m_channel->mutex);
        if (m_channel->receiver_gone) return false;
        m_channel->queue.push_back(message);
    }
    m_channel->ready.notify_one();
    return true;
}

void SessionLogger::end_session(std::optional<int32_t> exit_code) const { (void)tx.send({id, exit_code}); }

namespace {

constexpr std::string_view kTarget = "brek_core::session_log";
constexpr auto kHeartbeat = std::chrono::seconds(30);

std::atomic<int64_t> s_app_run_id{0};  // APP_RUN_ID; 0 while unset
int s_run_lock_fd = -1;                // RUN_LOCK; never closed (released when the process ends)
std::atomic<LogSender::Channel*> s_channel{nullptr};  // LOG_TX's channel once the writer runs

void handle_end(sql::Connection& conn, const LogMessage& m) {
    auto r = conn.execute("UPDATE sessions SET ended_at = ?1, exit_code = ?2 WHERE id = ?3", unix_timestamp(),
                          m.exit_code ? std::optional<int64_t>(*m.exit_code) : std::nullopt, m.session_id);
    if (!r) log::error(kTarget, "session_log: end session failed: {}", r.error().message);
}

void beat_on(sql::Connection& conn) {
    const int64_t run = s_app_run_id.load();
    if (run <= 0) return;
    if (auto r = conn.execute("UPDATE app_runs SET last_seen = ?1 WHERE id = ?2", unix_timestamp(), run); !r)
        log::warn(kTarget, "session_log: run heartbeat failed: {}", r.error().message);
}

// The writer opens sessions.db when it first has something to write and
// keeps the connection until told to reopen. A failed open is never final:
// the batch waits in the queue and the next message or heartbeat tries again,
// so one bad moment (a folder being replaced, a full disk) does not lose every
// later session end of the process.
void writer_loop(const std::shared_ptr<LogSender::Channel>& ch) {
    std::optional<sql::Connection> conn;
    auto last_beat = std::chrono::steady_clock::now();
    bool open_failed_logged = false;
    for (;;) {
        std::deque<LogMessage> batch;
        bool reopened = false;
        {
            std::unique_lock lock(ch->mutex);
            ch->ready.wait_for(lock, kHeartbeat, [&] { return !ch->queue.empty() || ch->reopen; });
            batch.swap(ch->queue);
            ch->writing = true;
            // Dropped under the lock, so that once a reset sees the writer idle
            // it has let go of the old file and the next open follows HOME.
            if ((reopened = std::exchange(ch->reopen, false))) conn.reset();
        }
        const auto now = std::chrono::steady_clock::now();
        const bool beat_due = (batch.empty() && !reopened) || now - last_beat >= kHeartbeat;
        if (!conn && (!batch.empty() || (beat_due && s_app_run_id.load() > 0))) {
            if (auto fresh = open_db()) {
                conn.emplace(std::move(*fresh));
                open_failed_logged = false;
            } else if (!std::exchange(open_failed_logged, true)) {
                log::error(kTarget, "session_log: failed to open database: {}", fresh.error().message);
            }
        }
        if (conn) {
            if (beat_due) {
                beat_on(*conn);
                last_beat = now;
            }
            for (const auto& m : batch) handle_end(*conn, m);
            batch.clear();
        }
        {
            std::lock_guard lock(ch->mutex);
            // Not written: back to the front of the queue, in order, for the next try.
            ch->queue.insert(ch->queue.begin(), batch.begin(), batch.end());
            ch->writing = false;
        }
        ch->idle.notify_all();
        if (!batch.empty()) {
            // Wait for the next heartbeat or message rather than spinning on the open.
            std::unique_lock lock(ch->mutex);
            ch->ready.wait_for(lock, std::chrono::seconds(1), [&] { return ch->reopen; });
        }
    }
}

// LOG_TX: created with the writer thread on first use, never closed.
const LogSender& log_tx() {
    static const LogSender tx = [] {
        auto ch = std::make_shared<LogSender::Channel>();
        if (auto t = thread::spawn_detached("brek-log-writer", [ch] { writer_loop(ch); }); !t) {
            log::error(kTarget, "session_log: failed to spawn log writer thread: {}", t.error().message);
            ch->receiver_gone = true;
        }
        s_channel.store(ch.get());
        return LogSender(ch);
    }();
    return tx;
}

// Takes the run's lock file; its path, or nothing (then the run is judged by pid).
std::optional<fs::path> hold_run_lock(int64_t run_id) {
    auto dir = runs_dir();
    if (!dir) {
        log::warn(kTarget, "session_log: no run lock directory; falling back to pid checks");
        return std::nullopt;
    }
    const fs::path path = *dir / ("run-" + std::to_string(run_id) + ".lock");
    // Private to this user, never followed through a link, and not inherited
    // by children: a tmux server started by this run must not keep the lock
    // alive after the run has died.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        log::warn(kTarget, "session_log: could not hold run lock at {}; falling back to pid checks", path.string());
        return std::nullopt;
    }
    s_run_lock_fd = fd;
    return path;
}

void register_app_run(sql::Connection& conn) {
    const double now = unix_timestamp();
    auto r = conn.execute("INSERT INTO app_runs (pid, started_at, last_seen) VALUES (?1, ?2, ?2)",
                          static_cast<int64_t>(::getpid()), now);
    if (!r) {
        log::warn(kTarget, "session_log: could not register app run: {}", r.error().message);
        return;
    }
    const int64_t run = conn.last_insert_rowid();
    if (auto path = hold_run_lock(run)) {
        if (auto u = conn.execute("UPDATE app_runs SET lock_path = ?1 WHERE id = ?2", utf8_lossy(path->string()), run);
            !u)
            log::warn(kTarget, "session_log: could not record run lock path: {}", u.error().message);
    }
    s_app_run_id.store(run);
}

Result<void> record_event(const std::string& tmux_name, const std::string& machine_id, const char* kind,
                          const std::string& source, const std::optional<std::string>& content) {
    const auto session = latest_session_id_for_tmux(tmux_name);
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute(
        "INSERT INTO conversation_events (session_id, tmux_name, machine_id, kind, source, peer, content, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7)",
        session, tmux_name, machine_id, kind, source, content, unix_timestamp()));
    return {};
}

}  // namespace

namespace detail {

std::string uuid_from_device(const char* device) {
    unsigned char b[16] = {};
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t got = 0;
        while (got < sizeof b) {
            const ssize_t n = ::read(fd, b + got, sizeof b - got);
            if (n <= 0) break;  // a short read leaves the rest zero
            got += static_cast<size_t>(n);
        }
        ::close(fd);
    } else {
        const double now = unix_timestamp();
        std::memcpy(b, &now, sizeof now);  // little-endian on every platform we build for
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

void beat_app_run() {
    auto conn = memory_db();
    if (conn) beat_on(*conn);
}

void reset_app_run_for_tests() {
    s_app_run_id.store(0);  // first: the writer must not beat for the old run in the new HOME
    if (auto* ch = s_channel.load()) {
        std::unique_lock lock(ch->mutex);
        // Ends still queued belong to the test that sent them: write them
        // there before the writer moves to the next test's file. Then have it
        // drop that file and wait until it has, so the next test's ends cannot
        // go into a folder that is about to be removed.
        ch->idle.wait_for(lock, std::chrono::seconds(10), [&] { return ch->queue.empty() && !ch->writing; });
        ch->queue.clear();
        ch->reopen = true;
        ch->ready.notify_one();
        ch->idle.wait_for(lock, std::chrono::seconds(10), [&] { return !ch->reopen && !ch->writing; });
    }
    s_app_run_id.store(0);
    if (s_run_lock_fd >= 0) ::close(s_run_lock_fd);
    s_run_lock_fd = -1;
}

}  // namespace detail

std::string new_session_uuid() { return detail::uuid_from_device("/dev/urandom"); }

std::optional<int64_t> app_run_id() {
    const int64_t id = s_app_run_id.load();
    return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

Result<fs::path> runs_dir() {
    auto db = BREK_TRY(db_path());
    const fs::path dir = db.parent_path() / "runs";
    BREK_TRY_VOID(paths::ensure_private_dir(dir, 0700));
    return dir;
}

Result<SessionLogger> start_session(const std::string& shell, uint16_t cols, uint16_t rows,
                                    const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& project_name,
                                    const std::optional<std::string>& project_path,
                                    std::optional<int64_t> tmux_session_id) {
    const LogSender& tx = log_tx();
    std::optional<std::string> name = project_name;
    std::optional<std::string> path = project_path;
    if (cwd && !name) name = detect_project(*cwd);
    if (cwd && !path)
        if (auto p = detect_project_path(*cwd)) path = p->string();

    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    const std::string uuid = new_session_uuid();
    const double started = unix_timestamp();
    std::optional<int64_t> project;
    if (tmux_session_id) {
        if (auto p = conn.query_int("SELECT project_id FROM tmux_sessions WHERE id = ?1", *tmux_session_id)) project = *p;
    } else {
        project = BREK_TRY(ensure_project(conn, "local", name, path));
    }
    if (s_app_run_id.load() <= 0) register_app_run(conn);
    const int64_t run = s_app_run_id.load();
    BREK_TRY(conn.execute(
        "INSERT INTO sessions (session_uuid, shell, cols, rows, cwd, project_id, tmux_session_id, started_at, "
        "owner_pid, owner_run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        uuid, shell, static_cast<int64_t>(cols), static_cast<int64_t>(rows), cwd, project, tmux_session_id, started,
        static_cast<int64_t>(::getpid()), run > 0 ? std::optional<int64_t>(run) : std::nullopt));
    return SessionLogger{tx, uuid, conn.last_insert_rowid(), tmux_session_id.has_value()};
}

Result<void> touch_session(const std::string& tmux_name) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE tmux_sessions SET last_seen_at = ?1 WHERE tmux_name = ?2 AND status = 'active'",
                         unix_timestamp(), tmux_name));
    return {};
}

Result<std::vector<SessionInfo>> list_sessions(int64_t limit) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT s.id, s.session_uuid, s.shell, s.cols, s.rows, s.cwd, p.project_name, p.project_path, s.started_at, "
        "s.ended_at, s.exit_code FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
        "ORDER BY s.id DESC LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, limit));
    std::vector<SessionInfo> out;
    while (BREK_TRY(stmt.step())) {
        SessionInfo s;
        s.id = stmt.int64(0);
        s.session_uuid = stmt.text(1);
        s.shell = stmt.text(2);
        s.cols = stmt.int64(3);
        s.rows = stmt.int64(4);
        s.cwd = stmt.text_opt(5);
        s.project_name = stmt.text_opt(6);
        s.project_path = stmt.text_opt(7);
        s.started_at = stmt.real(8);
        s.ended_at = stmt.real_opt(9);
        if (auto code = stmt.int64_opt(10)) s.exit_code = static_cast<int32_t>(*code);
        out.push_back(std::move(s));
    }
    return out;
}

Result<void> record_turn_end(const std::string& tmux_name, const std::string& machine_id, const std::string& content) {
    return record_event(tmux_name, machine_id, "turn_end", "settle", content);
}

Result<void> record_submit_event(const std::string& tmux_name, const std::string& machine_id,
                                 const std::string& source) {
    return record_event(tmux_name, machine_id, "submit", source, std::nullopt);
}

bool process_alive(int64_t pid) {
    if (pid <= 0) return true;
    if (pid > INT32_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace brek::session_log
