#pragma once
// A thin owner of SQLite connections and statements. Values are always bound,
// never formatted into statement text.

#include "error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brek::sql {

// Opening modes; combined into SQLite's own flags by Connection::open.
enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

namespace detail {
struct StatementCache;
}

struct Blob {
    std::span<const uint8_t> bytes;
};
struct Null {};

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : m_stmt(stmt), m_db(db) {}
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<detail::StatementCache> cache)
        : m_stmt(stmt), m_db(db), m_cache(std::move(cache)) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based as in SQLite.
    Result<void> bind(int index, int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Result<void> bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Result<void> bind(int index, const char* value) { return value ? bind(index, std::string_view(value)) : bind(index, Null{}); }
    Result<void> bind(int index, Blob value);
    Result<void> bind(int index, Null);
    Result<void> bind(int index, std::nullopt_t) { return bind(index, Null{}); }
    template <typename T>
    Result<void> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, Null{});
    }

    template <typename... Args>
    Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> result;
        ((result ? (void)(result = bind(++index, args)) : (void)0), ...);
        return result;
    }

    // Steps once: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Result<void> run();
    void reset();

    int column_count() const;
    bool is_null(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, ...
    int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // bytes as stored; "" for NULL
    std::optional<std::string> text_opt(int col) const;
    std::optional<int64_t> int64_opt(int col) const;
    std::optional<double> real_opt(int col) const;
    std::vector<uint8_t> blob(int col) const;
    std::string column_name(int col) const;

    sqlite3_stmt* raw() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

private:
    Error error_here(std::string_view what) const;
    // Finalises the statement, or hands it back reset to its connection's cache.
    void release() noexcept;
    sqlite3_stmt* m_stmt = nullptr;
    sqlite3* m_db = nullptr;
    std::shared_ptr<detail::StatementCache> m_cache;
};

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : m_db(db) {}
    Connection(Connection&& other) noexcept
        : m_db(std::exchange(other.m_db, nullptr)), m_cache(std::move(other.m_cache)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens with URI names allowed and SQLite's own mutexing off: one thread
    // uses a connection at a time.
    static Result<Connection> open(const std::string& path, OpenMode mode);
    // An in-memory database (tests, scratch work).
    static Result<Connection> open_memory();
    // Reads a database file that cannot be written now (a full volume): no
    // lock, journal or shared-memory file is made, so nothing needs space.
    // Changes other processes make meanwhile are not seen.
    static Result<Connection> open_immutable(const std::string& path);

    // Runs a batch of statements (no parameters).
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds and runs to the end; gives the number of changed rows.
    template <typename... Args>
    Result<int> execute(std::string_view sql, const Args&... args) {
        auto stmt = BREK_TRY(prepare(sql));
        BREK_TRY_VOID(stmt.bind_all(args...));
        BREK_TRY_VOID(stmt.run());
        return changes();
    }

    // First column of the first row as an integer, or nothing when there is no row or it is NULL.
    template <typename... Args>
    Result<std::optional<int64_t>> query_int(std::string_view sql, const Args&... args) {
        auto stmt = BREK_TRY(prepare(sql));
        BREK_TRY_VOID(stmt.bind_all(args...));
        if (!BREK_TRY(stmt.step())) return std::optional<int64_t>{};
        return stmt.int64_opt(0);
    }
    template <typename... Args>
    Result<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
        auto stmt = BREK_TRY(prepare(sql));
        BREK_TRY_VOID(stmt.bind_all(args...));
        if (!BREK_TRY(stmt.step())) return std::optional<std::string>{};
        return stmt.text_opt(0);
    }

    // Runs a pragma and gives its first result column as text (nothing when it yields no row).
    Result<std::optional<std::string>> pragma(std::string_view statement);

    Result<void> set_busy_timeout(int ms);
    // From now on a finished statement is kept, reset, for the next prepare of
    // the same text (up to `limit` kept at once): for a connection that runs
    // the same look-ups over and over.
    void keep_statements(size_t limit);
    int changes() const;
    int64_t last_insert_rowid() const;
    std::string errmsg() const;
    int error_code() const;
    bool table_exists(std::string_view table);
    void close();

    sqlite3* raw() const { return m_db; }
    explicit operator bool() const { return m_db != nullptr; }

private:
    sqlite3* m_db = nullptr;
    std::shared_ptr<detail::StatementCache> m_cache;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when it goes out of scope uncommitted.
class Transaction {
public:
    static Result<Transaction> immediate(Connection& conn);
    static Result<Transaction> deferred(Connection& conn);
    Transaction(Transaction&& other) noexcept : m_conn(std::exchange(other.m_conn, nullptr)) {}
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(Connection* conn) : m_conn(conn) {}
    Connection* m_conn;
};

// SQLite's library version text.
std::string library_version();

}  // namespace brek::sql
