#include "session_db/session_db.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/time.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace brek::session_db {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

}  // namespace

Result<void> set_wal(Connection& conn, bool log_mode) {
    // A new file switching to WAL while another connection opens it can get
    // "database is locked" without SQLite's busy handler ever running; try
    // again for as long as the busy time-out would have waited.
    auto mode = conn.pragma("PRAGMA journal_mode = WAL");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!mode && conn.error_code() == SQLITE_BUSY && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mode = conn.pragma("PRAGMA journal_mode = WAL");
    }
    if (!mode) {
        if (log_mode) log::error(kTarget, "session_log: journal_mode pragma failed: {}", mode.error().message);
        return std::unexpected(mode.error());
    }
    if (log_mode) log::info(kTarget, "session_log: journal_mode={}", mode->value_or(""));
    return {};
}

Result<void> set_busy(Connection& conn, bool log_failure) {
    auto r = conn.pragma("PRAGMA busy_timeout = 5000");
    if (!r) {
        if (log_failure) log::error(kTarget, "session_log: busy_timeout pragma failed: {}", r.error().message);
        return std::unexpected(r.error());
    }
    return {};
}

void set_foreign_keys(Connection& conn) { (void)conn.exec("PRAGMA foreign_keys = ON"); }

Result<fs::path> db_path() {
    auto dir = paths::app_support_dir();
    if (!dir) return std::unexpected(dir.error());
    auto path = *dir / "sessions.db";
    // Every connection comes through here: none may write through a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(path.string() + " is a link; refusing it");
    return path;
}

Result<uint64_t> db_size() {
    auto path = BREK_TRY(db_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot examine ") + path.string() + ": " + std::strerror(errno));
    return static_cast<uint64_t>(st.st_size);
}

Result<Connection> shared_ro() {
    auto path = BREK_TRY(db_path());
    auto conn = BREK_TRY(Connection::open(path.string(), sql::OpenMode::ReadOnly));
    BREK_TRY_VOID(set_busy(conn, false));
    set_foreign_keys(conn);
    return conn;
}

Result<Connection> memory_db() {
    auto path = BREK_TRY(db_path());
    auto conn = BREK_TRY(Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    (void)conn.set_busy_timeout(5000);
    BREK_TRY_VOID(set_wal(conn, false));
    BREK_TRY_VOID(set_busy(conn, false));
    set_foreign_keys(conn);
    return conn;
}

double unix_timestamp() { return time::unix_now(); }

}  // namespace brek::session_db
