#pragma once
// sessions.db: where it lies and the plain connections to it — read-only, and
// read-write without schema work — with the pragmas every connection gets.
// The registry's shared connection and the schema-building opening sit above
// this, in session_log, so that modules whose tables the schema creates can
// open the file without including the registry.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace brek::session_db {

using sql::Connection;

// What the data folder is derived from (XDG_DATA_HOME and HOME): a connection
// kept open belongs to one sessions.db, and when this changes (a test binary
// gives every test its own HOME) it is reopened. Two getenv calls, cheap
// enough for every use of a kept connection.
std::string data_folder_key();

// <app support folder>/sessions.db; the folder is created (0700) on every call.
// A link at the folder or the file is refused.
Result<std::filesystem::path> db_path();

// Size of sessions.db in bytes; fails before the file exists.
Result<uint64_t> db_size();

// A read-only connection lent to the calling thread for one operation. Each
// thread keeps one open between operations (opening and reading the schema
// cost far more than a look-up); it is handed back when this goes out of
// scope, so every operation still starts its own read transaction and sees
// every commit made before it. Moved into a plain Connection, it is simply
// not handed back.
class ReadConnection : public Connection {
public:
    explicit ReadConnection(Connection conn) : Connection(std::move(conn)) {}
    ReadConnection(ReadConnection&&) noexcept = default;
    ReadConnection& operator=(ReadConnection&&) = delete;
    ~ReadConnection();
};

// This thread's read-only connection to sessions.db (see ReadConnection);
// fails before the file exists.
Result<ReadConnection> shared_ro();

// Closes the read-only connections threads keep: each opens afresh on its
// next operation (tests, between homes).
void forget_read_connections();

// A new read-write connection without schema work, for modules that keep
// their own tables in sessions.db and write them on their own connection.
Result<Connection> memory_db();

// True when an error says sessions.db is damaged or is no database at all.
bool is_corruption(const Error& error);

// When `error` is such damage: remembers it for the file at db_path() now and
// logs it (once per file). Other errors are left to the caller.
void note_if_corrupt(const Error& error);

// Fails with the remembered damage while db_path() is still the damaged file
// (a replaced file is judged afresh): nothing writes into a malformed file.
Result<void> refuse_if_corrupt();

// Now as seconds since 1970 with the fraction; 0 before 1970.
double unix_timestamp();

// Switches the connection to write-ahead logging, waiting out a concurrent
// opener for up to 5 s; logs the outcome when `log_mode`.
Result<void> set_wal(Connection& conn, bool log_mode);

// The 5000 ms busy time-out; logs a failure when `log_failure`.
Result<void> set_busy(Connection& conn, bool log_failure);

// Foreign keys on; a failure is passed over.
void set_foreign_keys(Connection& conn);

}  // namespace brek::session_db
