#include "session_db/session_db.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/time.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

namespace fs = std::filesystem;

namespace brek::session_db {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

// The file found damaged, by identity, so a file put in its place is not held against.
struct Damage {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string message;
};
std::mutex s_damage_mutex;
std::optional<Damage> s_damage;

std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

bool is_corruption(const Error& error) {
    // SQLite's fixed texts for SQLITE_CORRUPT and SQLITE_NOTADB.
    return error.message.find("database disk image is malformed") != std::string::npos ||
           error.message.find("file is not a database") != std::string::npos;
}

void note_if_corrupt(const Error& error) {
    if (!is_corruption(error)) return;
    auto path = db_path();
    if (!path) return;
    auto id = identity_of(*path);
    if (!id) return;
    std::lock_guard lock(s_damage_mutex);
    if (s_damage && s_damage->dev == id->first && s_damage->ino == id->second) return;
    s_damage = Damage{id->first, id->second, path->string() + ": " + error.message};
    log::error(kTarget, "session_log: {} is damaged ({}); it is no longer written to until it is repaired or replaced",
               path->string(), error.message);
}

Result<void> refuse_if_corrupt() {
    std::lock_guard lock(s_damage_mutex);
    if (!s_damage) return {};
    auto path = BREK_TRY(db_path());
    const auto id = identity_of(path);
    if (!id || id->first != s_damage->dev || id->second != s_damage->ino) return {};
    return fail(s_damage->message);
}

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

namespace {

// Bumped to make every thread's kept connection go.
std::atomic<uint64_t> s_read_generation{0};

struct KeptReader {
    Connection conn;
    std::string key;
    uint64_t generation = 0;
};

KeptReader& kept_reader() {
    thread_local KeptReader kept;
    return kept;
}

}  // namespace

std::string data_folder_key() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string key = xdg ? xdg : "";
    key += '\0';
    key += home ? home : "";
    return key;
}

ReadConnection::~ReadConnection() {
    sqlite3* db = raw();
    if (!db) return;
    // Only a connection at rest goes back: no transaction left open and no
    // statement part-way through (either would pin an old snapshot).
    if (!sqlite3_get_autocommit(db)) return;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st)) return;
    auto& kept = kept_reader();
    if (kept.conn) return;  // a nested operation's connection went back first
    const auto generation = s_read_generation.load(std::memory_order_acquire);
    if (kept.generation != generation) return;
    kept.conn = std::move(static_cast<Connection&>(*this));
}

void forget_read_connections() { s_read_generation.fetch_add(1, std::memory_order_acq_rel); }

Result<ReadConnection> shared_ro() {
    auto& kept = kept_reader();
    const auto generation = s_read_generation.load(std::memory_order_acquire);
    std::string key = data_folder_key();
    if (kept.conn && kept.generation == generation && kept.key == key) return ReadConnection(std::move(kept.conn));
    kept.conn.close();
    auto path = BREK_TRY(db_path());
    auto conn = BREK_TRY(Connection::open(path.string(), sql::OpenMode::ReadOnly));
    BREK_TRY_VOID(set_busy(conn, false));
    set_foreign_keys(conn);
    conn.keep_statements(64);
    kept.key = std::move(key);
    kept.generation = generation;
    return ReadConnection(std::move(conn));
}

namespace {

Result<Connection> open_memory_db() {
    auto path = BREK_TRY(db_path());
    auto conn = BREK_TRY(Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    (void)conn.set_busy_timeout(5000);
    BREK_TRY_VOID(set_wal(conn, false));
    BREK_TRY_VOID(set_busy(conn, false));
    set_foreign_keys(conn);
    return conn;
}

}  // namespace

Result<Connection> memory_db() {
    BREK_TRY_VOID(refuse_if_corrupt());
    auto conn = open_memory_db();
    if (!conn) note_if_corrupt(conn.error());
    return conn;
}

double unix_timestamp() { return time::unix_now(); }

}  // namespace brek::session_db
