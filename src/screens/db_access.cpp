// The one door through which agents, pages, voice and notifications run a
// statement on a screen's data: one plain statement, bound parameters, an
// authorizer that keeps it inside the screen's own tables, a time limit, a
// row cap, and a change log written in the same transaction as the change.

#include "screens/screens.h"

#include "base/text.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <strings.h>

namespace brek::screens {

namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point until;
};

int past_deadline(void* context) { return Clock::now() > static_cast<Deadline*>(context)->until ? 1 : 0; }

bool bookkeeping_table(const char* table) {
    if (!table) return false;
    const std::string_view t(table);
    return t.starts_with("sqlite_") || t == "_changes" || t == "_log";
}

Result<void> bind_value(sqlite3_stmt* stmt, int index, const SqlValue& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v))
        rc = sqlite3_bind_null(stmt, index);
    else if (auto* i = std::get_if<int64_t>(&v))
        rc = sqlite3_bind_int64(stmt, index, *i);
    else if (auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(stmt, index, *d);
    else {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text(stmt, index, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(stmt)));
    return {};
}

// Runs one prepared, checked statement; the caller holds the authorizer and the deadline.
Result<json> run_statement(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &raw, &tail) != SQLITE_OK)
        return fail(refusal(sqlite3_errmsg(db), sql));
    sql::Statement stmt(raw, db);
    if (!raw) return fail("empty statement");
    if (tail && !scan(std::string_view(tail, size_t(sql.data() + sql.size() - tail))).words.empty())
        return fail("one statement per call");
    const int wanted = sqlite3_bind_parameter_count(raw);
    if (size_t(wanted) != values.size())
        return fail(fmt::format("the statement has {} placeholders but {} values were given", wanted, values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        if (auto r = bind_value(raw, int(i + 1), values[i]); !r) return fail(refusal(r.error().message, sql));
    const int columns = sqlite3_column_count(raw);
    json result = json::object();
    if (columns > 0) {
        json names = json::array();
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(raw, c);
            names.push_back(text::utf8_lossy(name ? name : ""));
        }
        json rows = json::array();
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return fail(refusal(sqlite3_errmsg(db), sql));
            if (rows.size() >= kMaxRows) return fail(fmt::format("more than {} rows; add a LIMIT", kMaxRows));
            json row = json::array();
            for (int c = 0; c < columns; ++c) row.push_back(sql_to_json(stmt, c));
            rows.push_back(std::move(row));
        }
        result["columns"] = std::move(names);
        result["rows"] = std::move(rows);
        if (sqlite3_stmt_readonly(raw)) return result;
    } else {
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return fail(refusal(sqlite3_errmsg(db), sql));
    }
    result["changes"] = sqlite3_changes(db);
    result["last_insert_rowid"] = sqlite3_last_insert_rowid(db);
    return result;
}

}  // namespace

bool who_ok(std::string_view writer) {
    return writer == "page" || writer == "agent" || writer == "voice" || writer == "notification";
}

Result<void> ensure_changes_table(sql::Connection& conn) {
    auto r = conn.exec(
        "CREATE TABLE IF NOT EXISTS _changes (id INTEGER PRIMARY KEY, at TEXT NOT NULL DEFAULT "
        "(strftime('%Y-%m-%dT%H:%M:%SZ','now')), who TEXT NOT NULL, sql TEXT NOT NULL, params TEXT NOT NULL, "
        "rows INTEGER NOT NULL);");
    if (!r) return fail(conn.errmsg());
    return {};
}

Result<SqlValue> json_to_sql(const json& v) {
    if (v.is_null()) return SqlValue{};
    if (v.is_boolean()) return SqlValue{int64_t(v.get<bool>() ? 1 : 0)};
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return SqlValue{double(u)};
        return SqlValue{int64_t(u)};
    }
    if (v.is_number_integer()) return SqlValue{v.get<int64_t>()};
    if (v.is_number_float()) return SqlValue{v.get<double>()};
    if (v.is_string()) return SqlValue{v.get<std::string>()};
    return fail("parameters must be strings, numbers, booleans or null");
}

json sql_to_json(const sql::Statement& stmt, int column) {
    sqlite3_stmt* raw = stmt.raw();
    switch (sqlite3_column_type(raw, column)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(raw, column);
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(raw, column);
            return std::isfinite(d) ? json(d) : json(nullptr);
        }
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
            return text::utf8_lossy(std::string_view(p ? p : "", size_t(sqlite3_column_bytes(raw, column))));
        }
        case SQLITE_BLOB: return fmt::format("<{} bytes>", sqlite3_column_bytes(raw, column));
        default: return nullptr;
    }
}

int bridge_authorizer(void*, int action, const char* a, const char* b, const char* database, const char*) {
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE: {
            const bool main_db = !database || std::string_view(database) == "main";
            return main_db && !bookkeeping_table(a) ? SQLITE_OK : SQLITE_DENY;
        }
        case SQLITE_READ:
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE: return SQLITE_OK;
        case SQLITE_FUNCTION: return b && ::strcasecmp(b, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
        default: return SQLITE_DENY;
    }
}

std::string refusal(std::string_view error, std::string_view sql) {
    if (error.find("not authorized") != std::string_view::npos) {
        std::string joined;
        for (auto word : text::unicode_words(sql)) {
            if (!joined.empty()) joined += ' ';
            joined += word;
        }
        std::u32string chars = text::to_utf32(joined);
        if (chars.size() > 80) joined = text::from_utf32(chars.substr(0, 80)) + "\u2026";
        return fmt::format("refused: a screen may only read and change rows in its own tables ({})", joined);
    }
    if (error.find("interrupted") != std::string_view::npos)
        return fmt::format("stopped after {} s: the statement took too long", kStopAfterSeconds);
    return std::string(error);
}

Result<json> exec_in(const fs::path& root, std::string_view id, std::string_view sql, const std::vector<json>& params,
                     std::string_view writer) {
    if (!who_ok(writer)) return fail(fmt::format("unknown writer '{}'", writer));
    const fs::path folder = BREK_TRY(existing(root, id));
    const Verdict verdict = BREK_TRY(check_bridge_sql(sql));
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(BREK_TRY(json_to_sql(p)));
    if (verdict == Verdict::Write) (void)daily_backup(folder);
    auto conn = BREK_TRY(open(folder / "data.db"));
    BREK_TRY_VOID(ensure_changes_table(conn));
    sqlite3* db = conn.raw();

    // A write and its change-log row commit together: a crash or a failed log
    // row never leaves a change the log does not show.
    const bool write = verdict == Verdict::Write;
    if (write && !conn.exec("BEGIN IMMEDIATE")) return fail(conn.errmsg());
    auto rollback = [&] {
        if (write) (void)conn.exec("ROLLBACK");
    };

    Deadline deadline{Clock::now() + std::chrono::seconds(kStopAfterSeconds)};
    sqlite3_set_authorizer(db, bridge_authorizer, nullptr);
    sqlite3_progress_handler(db, 1000, past_deadline, &deadline);
    auto result = run_statement(db, sql, values);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!result) {
        rollback();
        return result;
    }
    if (!result->contains("changes")) {
        rollback();
        return result;
    }
    const std::string params_text = json(params).dump(-1, ' ', false, json::error_handler_t::replace);
    auto logged = conn.execute("INSERT INTO _changes(who, sql, params, rows) VALUES (?1, ?2, ?3, ?4)", writer, sql,
                               params_text, (*result)["changes"].get<int64_t>());
    if (!logged) {
        const std::string error = conn.errmsg();
        rollback();
        return fail(error);
    }
    (void)conn.execute("DELETE FROM _changes WHERE id <= (SELECT MAX(id) FROM _changes) - ?1", kChangesKept);
    if (write && !conn.exec("COMMIT")) {
        const std::string error = conn.errmsg();
        rollback();
        return fail(error);
    }
    stamp(root, id, "data");
    return result;
}

Result<json> exec(std::string_view id, std::string_view sql, const std::vector<json>& params,
                  std::string_view writer) {
    return exec_in(root(), id, sql, params, writer);
}

Result<std::vector<std::string>> names(sql::Connection& conn, std::string_view sql, std::string_view parameter) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(conn.errmsg());
    if (!stmt->bind(1, parameter)) return fail(conn.errmsg());
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(conn.errmsg());
        if (!*row) break;
        out.push_back(stmt->text(0));
    }
    return out;
}

std::string qi(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace brek::screens
