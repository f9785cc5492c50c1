#pragma once
// sessions.db: where it lies and every way of opening it — the one shared
// read-write connection that serialises the core's writes, throw-away
// read-only and read-write connections, the opening routine that builds the
// schema, and the write-ahead-log upkeep.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_db/session_db.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brek::session_log {

using sql::Connection;
using sql::Statement;

// Where the file lies and the plain connections (see session_db).
using session_db::db_path;
using session_db::db_size;
using session_db::forget_read_connections;
using session_db::memory_db;
using session_db::ReadConnection;
using session_db::shared_ro;
using session_db::unix_timestamp;

// A new read-write connection with WAL, busy time-out and the schema built.
Result<Connection> open_db();

// Exclusive use of the one shared read-write connection; releasing the guard
// releases the lock. Hold it for one operation's statements only and never
// call anything that takes shared_rw again while holding it. The connection
// is to the sessions.db of the moment: when HOME or XDG_DATA_HOME change, the
// next call opens that folder's file.
class SharedRwGuard {
public:
    SharedRwGuard(std::atomic<bool>* held, Connection* conn) : m_held(held), m_conn(conn) {}
    SharedRwGuard(SharedRwGuard&& other) noexcept : m_held(std::exchange(other.m_held, nullptr)), m_conn(other.m_conn) {}
    // The same lock over another connection (the shared one was replaced while held).
    SharedRwGuard(SharedRwGuard&& other, Connection* conn) noexcept
        : m_held(std::exchange(other.m_held, nullptr)), m_conn(conn) {}
    SharedRwGuard& operator=(SharedRwGuard&&) = delete;
    SharedRwGuard(const SharedRwGuard&) = delete;
    ~SharedRwGuard() {
        if (m_held) m_held->store(false, std::memory_order_release);
    }
    Connection& operator*() const { return *m_conn; }
    Connection* operator->() const { return m_conn; }
    Connection& conn() const { return *m_conn; }

private:
    std::atomic<bool>* m_held;
    Connection* m_conn;
};

Result<SharedRwGuard> shared_rw();

struct CheckpointResult {
    int64_t busy = 0;
    int64_t log_pages = 0;
    int64_t checkpointed = 0;
};

// One checkpoint: TRUNCATE when the WAL file is over 16 MiB, PASSIVE otherwise.
Result<CheckpointResult> checkpoint_wal();

// The mode checkpoint_wal chooses for a WAL file of the given size (nothing: no file).
const char* checkpoint_mode_for(std::optional<uint64_t> wal_size);

// Starts, once per process, the "wal-checkpoint" thread (every 120 s).
void start_wal_maintenance();

// Column names of a table in declaration order; never fails.
std::vector<std::string> table_column_names(Connection& conn, const std::string& table);

// A column read as text whatever its stored type: NULL "", integers as digits,
// reals in shortest round-trip form, text and blobs as UTF-8 with invalid
// sequences replaced by U+FFFD. An index beyond the row is an error.
Result<std::string> text_lossy(const Statement& row, int index);
Result<std::optional<std::string>> text_lossy_opt(const Statement& row, int index);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brek::session_log
