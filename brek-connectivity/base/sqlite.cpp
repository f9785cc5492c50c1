#include "sqlite.h"

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace brek::sql {

namespace detail {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Finished statements of one connection, by their text. Shared with the
// statements it lent, so one that outlives its connection finds it closed.
struct StatementCache {
    explicit StatementCache(size_t limit) : limit(limit) {}
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;
    size_t kept = 0;
    size_t limit;
    bool closed = false;

    sqlite3_stmt* take(std::string_view sql) {
        auto it = idle.find(sql);
        if (it == idle.end() || it->second.empty()) return nullptr;
        sqlite3_stmt* stmt = it->second.back();
        it->second.pop_back();
        --kept;
        return stmt;
    }
    void close() noexcept {
        for (auto& [text, stmts] : idle)
            for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
        idle.clear();
        kept = 0;
        closed = true;
    }
};

}  // namespace detail

Statement::Statement(Statement&& other) noexcept
    : m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_cache(std::move(other.m_cache)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!m_stmt) return;
    sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
    auto cache = std::move(m_cache);
    if (cache && !cache->closed && cache->kept < cache->limit) {
        // Reset ends its read at once, so a kept statement pins no snapshot.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* text = sqlite3_sql(stmt);
        try {
            cache->idle[text ? text : ""].push_back(stmt);
            ++cache->kept;
            return;
        } catch (...) {
            // No room to keep it: finalise as usual.
        }
    }
    sqlite3_finalize(stmt);
}

Error Statement::error_here(std::string_view) const { return Error(m_db ? sqlite3_errmsg(m_db) : "no statement"); }

static Result<void> check_bind(int rc, sqlite3* db) {
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_RANGE) return fail("column index out of range");
    return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Result<void> Statement::bind(int index, int64_t value) { return check_bind(sqlite3_bind_int64(m_stmt, index, value), m_db); }
Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(m_stmt, index, value), m_db); }
Result<void> Statement::bind(int index, std::string_view value) {
    return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), m_db);
}
Result<void> Statement::bind(int index, Blob value) {
    return check_bind(sqlite3_bind_blob64(m_stmt, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT), m_db);
}
Result<void> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(m_stmt, index), m_db); }

Result<bool> Statement::step() {
    if (!m_stmt) return fail("no statement");
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_here("step"));
}

Result<void> Statement::run() {
    while (BREK_TRY(step())) {
    }
    return {};
}

void Statement::reset() {
    if (m_stmt) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }
bool Statement::is_null(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(m_stmt, col); }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(m_stmt, col); }
double Statement::real(int col) const { return sqlite3_column_double(m_stmt, col); }

std::string Statement::text(int col) const {
    const auto* p = sqlite3_column_text(m_stmt, col);
    const int n = sqlite3_column_bytes(m_stmt, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Statement::text_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
std::optional<int64_t> Statement::int64_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Statement::real_opt(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}
std::vector<uint8_t> Statement::blob(int col) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, col));
    const int n = sqlite3_column_bytes(m_stmt, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(m_stmt, col);
    return name ? name : "";
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::keep_statements(size_t limit) {
    if (!m_cache) m_cache = std::make_shared<detail::StatementCache>(limit);
}

void Connection::close() {
    if (m_cache) {
        m_cache->close();
        m_cache.reset();
    }
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

Result<Connection> Connection::open(const std::string& path, OpenMode mode) {
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        return fail(msg);
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

Result<Connection> Connection::open_immutable(const std::string& path) {
    // As a URI: the bytes that mean something there are escaped.
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    return open(uri + "?immutable=1", OpenMode::ReadOnly);
}

Result<Connection> Connection::open_memory() { return open(":memory:", OpenMode::ReadWriteCreate); }

Result<void> Connection::exec(std::string_view sql) {
    if (!m_db) return fail("database connection is closed");
    char* err = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(m_db);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (!m_db) return fail("database connection is closed");
    sqlite3_stmt* stmt = m_cache ? m_cache->take(sql) : nullptr;
    if (stmt) return Statement(stmt, m_db, m_cache);
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(m_db));
    if (!stmt) return fail("empty statement");
    return Statement(stmt, m_db, m_cache);
}

Result<std::optional<std::string>> Connection::pragma(std::string_view statement) {
    auto stmt = BREK_TRY(prepare(statement));
    if (!BREK_TRY(stmt.step())) return std::optional<std::string>{};
    return stmt.text_opt(0);
}

Result<void> Connection::set_busy_timeout(int ms) {
    if (!m_db) return fail("database connection is closed");
    if (sqlite3_busy_timeout(m_db, ms) != SQLITE_OK) return fail(sqlite3_errmsg(m_db));
    return {};
}

int Connection::changes() const { return m_db ? sqlite3_changes(m_db) : 0; }
int64_t Connection::last_insert_rowid() const { return m_db ? sqlite3_last_insert_rowid(m_db) : 0; }
std::string Connection::errmsg() const { return m_db ? sqlite3_errmsg(m_db) : "database connection is closed"; }
int Connection::error_code() const { return m_db ? sqlite3_errcode(m_db) : SQLITE_MISUSE; }

bool Connection::table_exists(std::string_view table) {
    auto n = query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
    return n && n->has_value();
}

Result<Transaction> Transaction::immediate(Connection& conn) {
    BREK_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    return Transaction(&conn);
}

Result<Transaction> Transaction::deferred(Connection& conn) {
    BREK_TRY_VOID(conn.exec("BEGIN"));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    if (m_conn) (void)m_conn->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!m_conn) return fail("transaction already finished");
    auto r = m_conn->exec("COMMIT");
    if (r) m_conn = nullptr;
    return r;
}

std::string library_version() { return sqlite3_libversion(); }

}  // namespace brek::sql
