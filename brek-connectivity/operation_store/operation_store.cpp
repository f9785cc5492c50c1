#include "operation_store/operation_store.h"

#include "base/json.h"
#include "base/fd.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace brek::operation_store {
namespace {

using json = nlohmann::json;

std::string errno_text(int err) { return std::strerror(err); }

int64_t sat_add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}
int64_t sat_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
    return out;
}
int64_t sat_mul(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
    return out;
}

sql::Blob blob_of(std::string_view bytes) {
    return sql::Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

struct Usage {
    int64_t records = 0, legacy = 0, response_bytes = 0, running = 0;
};

Result<Usage> usage(sql::Connection& conn, std::string_view scope) {
    auto st = BREK_TRY(conn.prepare(
        "SELECT records, legacy, response_bytes, running FROM node_operation_usage WHERE scope = ?1"));
    BREK_TRY_VOID(st.bind(1, scope));
    Usage u;
    if (BREK_TRY(st.step())) u = Usage{st.int64(0), st.int64(1), st.int64(2), st.int64(3)};
    return u;
}

Result<int64_t> meta(sql::Connection& conn, std::string_view key) {
    auto v = BREK_TRY(conn.query_int("SELECT value FROM node_operation_meta WHERE key = ?1", key));
    if (!v) return fail("operation ledger metadata missing");
    return *v;
}

bool private_owned_regular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<void> sync_path(const std::filesystem::path& path, int flags) {
    const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.open()) return fail(errno_text(errno));
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    return {};
}

bool suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The reply summary kept after the reply itself is gone.
std::string outcome_of(const ipc::Response& response) {
    json out = json::object();
    out["code"] = nullptr;
    out["committed"] = nullptr;
    if (response.result && response.result->is_object()) {
        const auto& r = *response.result;
        auto code = r.find("code");
        if (code != r.end() && code->is_number_integer()) {
            if (code->is_number_unsigned()) {
                const uint64_t u = code->get<uint64_t>();
                if (u <= static_cast<uint64_t>(INT64_MAX)) out["code"] = static_cast<int64_t>(u);
            } else {
                out["code"] = code->get<int64_t>();
            }
        }
        auto committed = r.find("committed");
        if (committed != r.end() && committed->is_boolean()) out["committed"] = committed->get<bool>();
    }
    out["reply_error"] = response.error.has_value();
    return out.dump();
}

std::optional<json> parse_stored(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = brek::json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

bool StoreLimits::valid() const {
    return record_limit >= 1 && per_machine_limit >= 1 && legacy_limit >= 0 && cancellation_limit >= 1 &&
           response_reserve >= 1 && response_budget >= response_reserve && wal_limit >= 4096;
}

// ---- clock and ids ---------------------------------------------------------

Result<int64_t> effective_clock(sql::Connection& conn, int64_t now) {
    if (now < 0) return fail("invalid operation clock");
    const int64_t clock = BREK_TRY(meta(conn, "clock_ms"));
    return std::max(now, clock);
}

Result<int64_t> advance_clock(sql::Connection& conn, int64_t now) {
    const int64_t c = BREK_TRY(effective_clock(conn, now));
    BREK_TRY(conn.execute("UPDATE node_operation_meta SET value = ?1 WHERE key = 'clock_ms' AND value < ?1", c));
    const int64_t floor = sat_sub(c, kAdmissionWindowMs);
    BREK_TRY(conn.execute("UPDATE node_operation_meta SET value = ?1 WHERE key = 'admission_floor_ms' AND value < ?1",
                          floor));
    return c;
}

Result<int64_t> admission_floor(sql::Connection& conn) { return meta(conn, "admission_floor_ms"); }

Result<std::optional<int64_t>> issued(std::string_view id) {
    if (id.empty() || id.size() > ipc::kMaxRequestIdBytes) return fail("invalid operation ID");
    if (id.size() < 4 || !id.starts_with("op1:")) return std::optional<int64_t>{};
    const std::string_view rest = id.substr(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return fail("malformed time-scoped operation ID");
    std::string_view number = rest.substr(0, colon);
    const std::string_view suffix = rest.substr(colon + 1);
    std::string_view digits = number;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int64_t t = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        // "-9223372036854775808" does not fit the positive parse but is still a number, and not above 0.
        return fail("invalid operation issue time");
    }
    if (negative) t = -t;
    if (t <= 0) return fail("invalid operation issue time");
    if (std::to_string(t) != number) return fail("malformed time-scoped operation ID");
    if (suffix.empty() || suffix.size() > 128) return fail("malformed time-scoped operation ID");
    for (char c : suffix)
        if (!suffix_char(c)) return fail("malformed time-scoped operation ID");
    return std::optional<int64_t>(t);
}

Result<std::optional<int64_t>> validate_fresh(sql::Connection& conn, std::string_view id, int64_t clock) {
    const auto t = BREK_TRY(issued(id));
    if (!t) return t;
    const int64_t floor = BREK_TRY(admission_floor(conn));
    if (*t <= floor) return fail("operation ID admission window expired; not replayed");
    if (*t > sat_add(clock, kFutureSkewMs)) return fail("operation ID is ahead of the service clock");
    return t;
}

std::string scoped_id(int64_t issued_ms, std::string_view suffix) {
    return "op1:" + std::to_string(issued_ms) + ":" + std::string(suffix);
}

// ---- schema ----------------------------------------------------------------

Result<void> install_triggers(sql::Connection& conn, const StoreLimits& l) {
    const std::string reserve = std::to_string(l.response_reserve);
    const std::string budget = std::to_string(l.response_budget);
    const std::string floor = "(SELECT value FROM node_operation_meta WHERE key = 'admission_floor_ms')";
    const std::string clock = "(SELECT value FROM node_operation_meta WHERE key = 'clock_ms')";
    const auto need = [&](const char* row) {
        return std::string("(IFNULL(length(CAST(") + row + ".response AS BLOB)), 0) + (CASE WHEN " + row +
               ".state = 'running' THEN " + reserve + " ELSE 0 END))";
    };
    const std::string total =
        "IFNULL((SELECT response_bytes + running * " + reserve + " FROM node_operation_usage WHERE scope = 'all'), 0)";
    const std::string scope_new = "('machine:' || IFNULL(NEW.machine_id, '<legacy>'))";
    const std::string scope_old = "('machine:' || IFNULL(OLD.machine_id, '<legacy>'))";

    const std::string triggers[] = {
        "CREATE TRIGGER node_op_insert_guard BEFORE INSERT ON node_operations BEGIN SELECT CASE"
        " WHEN IFNULL(length(CAST(NEW.id AS BLOB)), 0) > 256"
        "   OR IFNULL(length(CAST(NEW.digest AS BLOB)), 0) NOT BETWEEN 1 AND 64"
        "   OR IFNULL(length(CAST(NEW.machine_id AS BLOB)), 0) > 128"
        "   OR IFNULL(length(NEW.state), 0) > 32"
        "   OR IFNULL(length(CAST(NEW.outcome AS BLOB)), 0) > 1024"
        "   OR typeof(NEW.started_ms) != 'integer'"
        "  THEN RAISE(ABORT, 'invalid bounded operation metadata')"
        " WHEN NEW.id LIKE 'op1:%' AND NEW.issued_ms IS NULL"
        "  THEN RAISE(ABORT, 'time-scoped operation requires a retention-aware service')"
        " WHEN NEW.issued_ms IS NOT NULL AND (typeof(NEW.issued_ms) != 'integer'"
        "   OR substr(NEW.id, 1, length('op1:' || NEW.issued_ms || ':')) != 'op1:' || NEW.issued_ms || ':')"
        "  THEN RAISE(ABORT, 'operation ID issue time mismatch')"
        " WHEN NEW.issued_ms IS NOT NULL AND NEW.issued_ms <= " + floor +
            "  THEN RAISE(ABORT, 'operation ID expired; not replayed')"
            " WHEN IFNULL((SELECT records FROM node_operation_usage WHERE scope = 'all'), 0) >= " +
            std::to_string(l.record_limit) +
            "  THEN RAISE(ABORT, 'operation record capacity exhausted; not accepted')"
            " WHEN IFNULL((SELECT records FROM node_operation_usage WHERE scope = " + scope_new + "), 0) >= " +
            std::to_string(l.per_machine_limit) +
            "  THEN RAISE(ABORT, 'machine operation record capacity exhausted; not accepted')"
            " WHEN NEW.issued_ms IS NULL AND IFNULL((SELECT legacy FROM node_operation_usage WHERE scope = 'all'), 0)"
            " >= " + std::to_string(l.legacy_limit) +
            "  THEN RAISE(ABORT, 'legacy operation capacity exhausted; use time-scoped IDs')"
            " WHEN " + total + " + " + need("NEW") + " > " + budget +
            "  THEN RAISE(ABORT, 'operation response capacity exhausted; not accepted')"
            " END; END",

        "CREATE TRIGGER node_op_update_guard BEFORE UPDATE ON node_operations BEGIN SELECT CASE"
        " WHEN IFNULL(length(NEW.state), 0) > 32 OR IFNULL(length(CAST(NEW.outcome AS BLOB)), 0) > 1024"
        "   OR (NEW.finished_ms IS NOT NULL AND typeof(NEW.finished_ms) != 'integer')"
        "  THEN RAISE(ABORT, 'invalid bounded operation outcome')"
        " WHEN NEW.id IS NOT OLD.id OR NEW.digest IS NOT OLD.digest OR NEW.issued_ms IS NOT OLD.issued_ms"
        "   OR NEW.machine_id IS NOT OLD.machine_id"
        "  THEN RAISE(ABORT, 'operation identity is immutable')"
        " WHEN " + need("NEW") + " > " + need("OLD") + " AND " + total + " - " + need("OLD") + " + " + need("NEW") +
            " > " + budget +
            "  THEN RAISE(ABORT, 'operation response capacity exceeded')"
            " END; END",

        "CREATE TRIGGER node_op_delete_guard BEFORE DELETE ON node_operations BEGIN SELECT CASE"
        " WHEN NOT (OLD.issued_ms IS NOT NULL AND OLD.state != 'running' AND OLD.issued_ms <= " + floor +
            " AND OLD.finished_ms IS NOT NULL AND OLD.finished_ms <= " + clock + " - " +
            std::to_string(kReceiptWindowMs) +
            ")  THEN RAISE(ABORT, 'operation replay protection cannot be removed yet')"
            " END; END",

        "CREATE TRIGGER node_op_insert_usage AFTER INSERT ON node_operations BEGIN"
        " INSERT OR IGNORE INTO node_operation_usage (scope, records, legacy, response_bytes, running)"
        "  VALUES (" + scope_new + ", 0, 0, 0, 0);"
        " UPDATE node_operation_usage SET records = records + 1, legacy = legacy + (NEW.issued_ms IS NULL),"
        "  response_bytes = response_bytes + IFNULL(length(CAST(NEW.response AS BLOB)), 0),"
        "  running = running + (NEW.state = 'running')"
        "  WHERE scope = 'all' OR scope = " + scope_new + "; END",

        "CREATE TRIGGER node_op_update_usage AFTER UPDATE ON node_operations BEGIN"
        " UPDATE node_operation_usage SET"
        "  response_bytes = response_bytes + IFNULL(length(CAST(NEW.response AS BLOB)), 0)"
        "   - IFNULL(length(CAST(OLD.response AS BLOB)), 0),"
        "  running = running + (NEW.state = 'running') - (OLD.state = 'running')"
        "  WHERE scope = 'all' OR scope = " + scope_new + "; END",

        "CREATE TRIGGER node_op_delete_usage AFTER DELETE ON node_operations BEGIN"
        " UPDATE node_operation_usage SET records = records - 1, legacy = legacy - (OLD.issued_ms IS NULL),"
        "  response_bytes = response_bytes - IFNULL(length(CAST(OLD.response AS BLOB)), 0),"
        "  running = running - (OLD.state = 'running')"
        "  WHERE scope = 'all' OR scope = " + scope_old + ";"
        " DELETE FROM node_operation_usage WHERE scope = " + scope_old + " AND records = 0; END",

        "CREATE TRIGGER node_cancel_insert_guard BEFORE INSERT ON node_cancellations BEGIN SELECT CASE"
        " WHEN IFNULL(length(CAST(NEW.id AS BLOB)), 0) > 256 THEN RAISE(ABORT, 'invalid cancellation ID')"
        " WHEN NEW.id LIKE 'op1:%' AND NEW.issued_ms IS NULL"
        "  THEN RAISE(ABORT, 'time-scoped cancellation requires a retention-aware service')"
        " WHEN NEW.issued_ms IS NOT NULL AND NEW.issued_ms <= " + floor +
            "  THEN RAISE(ABORT, 'cancellation ID expired')"
            " WHEN IFNULL((SELECT records FROM node_operation_usage WHERE scope = 'cancel'), 0) >= " +
            std::to_string(l.cancellation_limit) +
            "   OR (NEW.issued_ms IS NULL AND IFNULL((SELECT legacy FROM node_operation_usage WHERE scope = 'cancel'),"
            " 0) >= " + std::to_string(l.legacy_limit) +
            ")  THEN RAISE(ABORT, 'cancellation capacity exhausted')"
            " END; END",

        "CREATE TRIGGER node_cancel_delete_guard BEFORE DELETE ON node_cancellations BEGIN SELECT CASE"
        " WHEN OLD.issued_ms IS NULL OR OLD.issued_ms > " + floor +
            "  THEN RAISE(ABORT, 'cancellation replay protection cannot be removed yet')"
            " END; END",

        "CREATE TRIGGER node_cancel_insert_usage AFTER INSERT ON node_cancellations BEGIN"
        " UPDATE node_operation_usage SET records = records + 1, legacy = legacy + (NEW.issued_ms IS NULL)"
        "  WHERE scope = 'cancel'; END",

        "CREATE TRIGGER node_cancel_delete_usage AFTER DELETE ON node_cancellations BEGIN"
        " UPDATE node_operation_usage SET records = records - 1, legacy = legacy - (OLD.issued_ms IS NULL)"
        "  WHERE scope = 'cancel'; END",

        "CREATE TRIGGER node_operation_clock_guard BEFORE UPDATE ON node_operation_meta"
        " WHEN OLD.key IN ('clock_ms', 'admission_floor_ms') BEGIN SELECT CASE"
        " WHEN NEW.key IS NOT OLD.key OR NEW.value < OLD.value"
        "  THEN RAISE(ABORT, 'operation clock cannot move backwards')"
        " END; END",
    };
    static constexpr const char* kNames[] = {
        "node_op_insert_guard",     "node_op_update_guard",     "node_op_delete_guard",
        "node_op_insert_usage",     "node_op_update_usage",     "node_op_delete_usage",
        "node_cancel_insert_guard", "node_cancel_delete_guard", "node_cancel_insert_usage",
        "node_cancel_delete_usage", "node_operation_clock_guard",
    };
    for (const char* name : kNames) BREK_TRY_VOID(conn.exec(std::string("DROP TRIGGER IF EXISTS ") + name));
    for (const auto& text : triggers) BREK_TRY_VOID(conn.exec(text));
    return {};
}

Result<uint64_t> free_bytes(const std::filesystem::path& dir) {
    const std::string text = dir.string();
    if (text.find('\0') != std::string::npos) return fail("invalid storage directory");
    struct statvfs vfs {};
    if (::statvfs(text.c_str(), &vfs) != 0) return fail(errno_text(errno));
    uint64_t out;
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize), &out))
        return UINT64_MAX;
    return out;
}

Result<void> backup_once(sql::Connection& conn, const std::filesystem::path& db_path) {
    const auto dir = db_path.parent_path();
    const auto backup = dir / kBackupName;
    const auto staging = dir / kBackupStagingName;
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) {
        if (!private_owned_regular(st)) return fail("pre-retention backup must be a private owned regular file");
        auto check = sql::Connection::open(backup.string(), sql::OpenMode::ReadOnly);
        if (!check) return fail("existing pre-retention backup is not valid; migration stopped");
        auto verdict = check->pragma("PRAGMA quick_check");
        if (!verdict || !*verdict || **verdict != "ok")
            return fail("existing pre-retention backup is not valid; migration stopped");
        return {};
    } else if (errno != ENOENT) {
        return fail(errno_text(errno));
    }

    if (::lstat(staging.c_str(), &st) == 0) {
        if (!private_owned_regular(st)) return fail("unexpected migration staging path; refusing to replace it");
        const auto kept = dir / kInterruptedBackupName;
        if (::link(staging.c_str(), kept.c_str()) != 0)
            return fail("cannot preserve interrupted backup: " + errno_text(errno));
        if (::unlink(staging.c_str()) != 0) return fail(errno_text(errno));
    } else if (errno != ENOENT) {
        return fail(errno_text(errno));
    }

    if (!UniqueFd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)).open())
        return fail("cannot reserve migration backup: " + errno_text(errno));
    auto step = [&]() -> Result<void> {
        auto vacuum = BREK_TRY(conn.prepare("VACUUM main INTO ?1"));
        BREK_TRY_VOID(vacuum.bind(1, staging.string()));
        BREK_TRY_VOID(vacuum.run());
        BREK_TRY_VOID(sync_path(staging, O_RDONLY));
        if (::link(staging.c_str(), backup.c_str()) != 0) return fail(errno_text(errno));
        if (::unlink(staging.c_str()) != 0) return fail(errno_text(errno));
        return sync_path(dir, O_RDONLY | O_DIRECTORY);
    };
    auto done = step();
    if (!done) ::unlink(staging.c_str());
    return done;
}

Result<Store> Store::open(const std::filesystem::path& path) { return with_limits(path, StoreLimits{}); }

Result<Store> Store::open_read_only(const std::filesystem::path& path) {
    auto conn = BREK_TRY(sql::Connection::open_immutable(path.string()));
    for (const char* table : {"node_operations", "node_operation_meta", "node_operation_usage"})
        if (!conn.table_exists(table)) return fail("operation ledger incomplete; cannot read it without room to repair it");
    const auto dir = path.parent_path();
    if (dir.empty()) return fail("storage directory missing");
    Store store(path.string() + "-wal", dir, std::move(conn), StoreLimits{});
    store.m_read_only = true;
    return store;
}

Result<Store> Store::with_limits(const std::filesystem::path& path, const StoreLimits& limits) {
    if (sqlite3_libversion_number() < 3051003)
        return fail("operation retention requires SQLite 3.51.3+ with the WAL-reset fix");
    if (!limits.valid()) return fail("invalid operation storage limits");
    auto conn = BREK_TRY(sql::Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    BREK_TRY_VOID(conn.set_busy_timeout(2000));
    auto mode = BREK_TRY(conn.pragma("PRAGMA journal_mode=WAL"));
    if (!mode || *mode != "wal") return fail("operation storage requires working local WAL support");
    BREK_TRY_VOID(conn.exec("PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=64"));

    const bool has_ops = conn.table_exists("node_operations");
    const bool has_meta = conn.table_exists("node_operation_meta");
    if (has_ops && !has_meta) {
        const int64_t pages = BREK_TRY(conn.query_int("PRAGMA page_count")).value_or(0);
        const int64_t page_size = BREK_TRY(conn.query_int("PRAGMA page_size")).value_or(0);
        const int64_t needed = sat_add(sat_mul(sat_mul(pages, page_size), 2), limits.min_free_bytes);
        const auto dir = path.parent_path();
        if (dir.empty()) return fail("migration directory missing");
        const uint64_t free = BREK_TRY(free_bytes(dir));
        if (needed > 0 && free < static_cast<uint64_t>(needed))
            return fail("insufficient migration headroom (need " + std::to_string(needed) +
                        " free bytes); database not migrated");
        BREK_TRY_VOID(backup_once(conn, path));
    }

    {
        auto tx = BREK_TRY(sql::Transaction::immediate(conn));
        BREK_TRY_VOID(conn.exec(
            "CREATE TABLE IF NOT EXISTS node_operations (id TEXT PRIMARY KEY, digest BLOB NOT NULL,"
            " state TEXT NOT NULL, response TEXT, started_ms INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS node_cancellations (id TEXT PRIMARY KEY, cancelled_ms INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS node_operation_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
            "INSERT OR IGNORE INTO node_operation_meta (key, value) VALUES"
            " ('schema_version', 1), ('clock_ms', 0), ('admission_floor_ms', 0);"));
        if (BREK_TRY(meta(conn, "schema_version")) != 1) return fail("unsupported operation ledger schema");

        struct Column {
            const char* table;
            const char* name;
            const char* type;
        };
        static constexpr Column kLater[] = {
            {"node_operations", "issued_ms", "INTEGER"},
            {"node_operations", "finished_ms", "INTEGER"},
            {"node_operations", "machine_id", "TEXT"},
            {"node_operations", "outcome", "TEXT"},
            {"node_operations", "cancel_requested", "INTEGER NOT NULL DEFAULT 0"},
            {"node_cancellations", "issued_ms", "INTEGER"},
        };
        for (const auto& col : kLater) {
            auto info = BREK_TRY(conn.prepare(std::string("PRAGMA table_info(") + col.table + ")"));
            bool present = false;
            while (BREK_TRY(info.step()))
                if (info.text(1) == col.name) present = true;
            if (!present)
                BREK_TRY_VOID(conn.exec(std::string("ALTER TABLE ") + col.table + " ADD COLUMN " + col.name + " " +
                                        col.type));
        }

        BREK_TRY_VOID(conn.exec(
            "DROP INDEX IF EXISTS node_operations_expiry;"
            "DROP INDEX IF EXISTS node_operations_machine_expiry;"
            "DROP INDEX IF EXISTS node_operations_finished;"
            "CREATE INDEX IF NOT EXISTS node_operations_gc ON node_operations (finished_ms, issued_ms)"
            " WHERE issued_ms IS NOT NULL AND state != 'running';"
            "CREATE INDEX IF NOT EXISTS node_operations_machine_gc ON node_operations"
            " (machine_id, finished_ms, issued_ms) WHERE issued_ms IS NOT NULL AND state != 'running';"
            "CREATE INDEX IF NOT EXISTS node_operations_bodies ON node_operations (finished_ms)"
            " WHERE response IS NOT NULL AND state != 'running';"
            "CREATE INDEX IF NOT EXISTS node_cancellations_expiry ON node_cancellations (issued_ms);"
            "CREATE TABLE IF NOT EXISTS node_operation_usage (scope TEXT PRIMARY KEY, records INTEGER NOT NULL,"
            " legacy INTEGER NOT NULL, response_bytes INTEGER NOT NULL, running INTEGER NOT NULL);"
            "DELETE FROM node_operation_usage;"
            "INSERT INTO node_operation_usage (scope, records, legacy, response_bytes, running)"
            " SELECT 'all', count(*), IFNULL(sum(issued_ms IS NULL), 0),"
            " IFNULL(sum(IFNULL(length(CAST(response AS BLOB)), 0)), 0), IFNULL(sum(state = 'running'), 0)"
            " FROM node_operations;"
            "INSERT INTO node_operation_usage (scope, records, legacy, response_bytes, running)"
            " SELECT 'machine:' || IFNULL(machine_id, '<legacy>'), count(*), sum(issued_ms IS NULL),"
            " sum(IFNULL(length(CAST(response AS BLOB)), 0)), sum(state = 'running')"
            " FROM node_operations GROUP BY 'machine:' || IFNULL(machine_id, '<legacy>');"
            "INSERT INTO node_operation_usage (scope, records, legacy, response_bytes, running)"
            " SELECT 'cancel', count(*), IFNULL(sum(issued_ms IS NULL), 0), 0, 0 FROM node_cancellations;"));
        BREK_TRY_VOID(install_triggers(conn, limits));

        const int64_t c = BREK_TRY(advance_clock(conn, static_cast<int64_t>(ipc::now_ms())));
        // Whatever the last run left running may or may not have happened.
        BREK_TRY(conn.execute(
            "UPDATE node_operations SET state = 'uncertain', finished_ms = ?1,"
            " outcome = IFNULL(outcome, '{\"reply_error\":true}') WHERE state = 'running'",
            c));
        BREK_TRY(conn.execute("UPDATE node_operations SET finished_ms = ?1 WHERE state != 'running' AND finished_ms IS NULL",
                              c));
        BREK_TRY_VOID(tx.commit());
    }

    const auto dir = path.parent_path();
    if (dir.empty()) return fail("storage directory missing");
    return Store(std::filesystem::path(path.string() + "-wal"), dir, std::move(conn), limits);
}

// ---- operations ------------------------------------------------------------

Result<void> Store::writable() {
    if (m_read_only) return fail("insufficient storage headroom; operation not accepted or dispatched");
    struct stat st {};
    if (::stat(m_wal.c_str(), &st) != 0) return {};
    if (static_cast<int64_t>(st.st_size) <= m_limits.wal_limit) return {};
    auto cp = BREK_TRY(m_conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
    if (!BREK_TRY(cp.step())) return {};
    const int64_t log = cp.int64(1);
    const int64_t done = cp.int64(2);
    if (done < log) return fail("operation storage WAL backlog; request not accepted");
    return {};
}

Result<std::optional<ipc::Response>> Store::cached(std::string_view id, std::string_view digest) {
    auto st = BREK_TRY(m_conn.prepare("SELECT digest, state, response FROM node_operations WHERE id = ?1"));
    BREK_TRY_VOID(st.bind(1, id));
    if (!BREK_TRY(st.step())) return std::optional<ipc::Response>{};
    const auto stored = st.blob(0);
    if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != digest)
        return fail("request ID conflicts with another operation");
    const std::string state = st.text(1);
    const auto response = st.text_opt(2);
    if (!response)
        return std::optional<ipc::Response>(ipc::Response::error_of(
            std::string(id), "operation " + state +
                                 "; full result not retained; not replayed; query operation_status for outcome metadata"));
    auto parsed = ipc::decode_response(*response);
    if (!parsed) return fail("stored operation response corrupt");
    return std::optional<ipc::Response>(std::move(*parsed));
}

Result<std::optional<ipc::Response>> Store::preflight(std::string_view id, std::string_view digest, int64_t now) {
    auto replay = BREK_TRY(cached(id, digest));
    if (replay) return replay;
    BREK_TRY_VOID(writable());
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int64_t c = BREK_TRY(advance_clock(m_conn, now));
    auto fresh = validate_fresh(m_conn, id, c);
    BREK_TRY_VOID(tx.commit());
    if (!fresh) return std::unexpected(fresh.error());
    return std::optional<ipc::Response>{};
}

Result<void> Store::admit(std::string_view id, std::string_view digest, std::string_view machine_id, int64_t now) {
    BREK_TRY_VOID(writable());
    {
        auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
        const int64_t c = BREK_TRY(advance_clock(m_conn, now));
        auto fresh = validate_fresh(m_conn, id, c);
        if (!fresh) {
            BREK_TRY_VOID(tx.commit());
            return std::unexpected(fresh.error());
        }
        BREK_TRY_VOID(prune(m_conn, c, machine_id));
        for (int pass = 0; pass < 4; ++pass) {
            const Usage all = BREK_TRY(usage(m_conn, "all"));
            if (sat_add(all.response_bytes, sat_mul(all.running + 1, m_limits.response_reserve)) <=
                m_limits.response_budget)
                break;
            const int cleared = BREK_TRY(m_conn.execute(
                "UPDATE node_operations SET response = NULL WHERE id IN (SELECT id FROM node_operations"
                " WHERE response IS NOT NULL AND state != 'running' ORDER BY finished_ms LIMIT ?1)",
                kEvictBatch));
            if (cleared == 0) break;
        }
        BREK_TRY_VOID(tx.commit());
    }
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int64_t c = BREK_TRY(advance_clock(m_conn, std::max(now, static_cast<int64_t>(ipc::now_ms()))));
    auto fresh = validate_fresh(m_conn, id, c);
    if (!fresh) {
        BREK_TRY_VOID(tx.commit());
        return std::unexpected(fresh.error());
    }
    const Usage all = BREK_TRY(usage(m_conn, "all"));
    const uint64_t free = BREK_TRY(free_bytes(m_dir));
    const int64_t headroom = sat_add(m_limits.min_free_bytes, sat_mul(all.running + 1, m_limits.response_reserve));
    if (headroom > 0 && free < static_cast<uint64_t>(headroom))
        return fail("insufficient storage headroom; operation not accepted or dispatched");
    if (BREK_TRY(m_conn.query_int("SELECT 1 FROM node_cancellations WHERE id = ?1", id)))
        return fail("operation cancelled before dispatch");
    BREK_TRY(m_conn.execute(
        "INSERT INTO node_operations (id, digest, state, started_ms, issued_ms, machine_id)"
        " VALUES (?1, ?2, 'running', ?3, ?4, ?5)",
        id, blob_of(digest), c, *fresh, machine_id));
    return tx.commit();
}

Result<void> Store::finish(std::string_view id, const ipc::Response& response, int64_t now) {
    if (response.id != id || response.version != ipc::kProtocolVersion)
        return fail("operation completion identity mismatch");
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int64_t c = BREK_TRY(advance_clock(m_conn, now));
    const std::string text = BREK_TRY(ipc::encode_response(response));
    if (static_cast<int64_t>(text.size()) > m_limits.response_reserve)
        return fail("operation reply exceeds reserved storage; outcome is uncertain");
    const int changed = BREK_TRY(m_conn.execute(
        "UPDATE node_operations SET state = 'complete', finished_ms = ?1, response = ?2, outcome = ?3"
        " WHERE id = ?4 AND state = 'running'",
        c, text, outcome_of(response), id));
    if (changed != 1) return fail("operation completion lost its admission record");
    return tx.commit();
}

Result<void> Store::cancel(std::string_view id, int64_t now) {
    BREK_TRY_VOID(writable());
    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    const int64_t c = BREK_TRY(advance_clock(m_conn, now));
    if (BREK_TRY(m_conn.execute("UPDATE node_operations SET cancel_requested = 1 WHERE id = ?1", id)) > 0)
        return tx.commit();
    if (BREK_TRY(m_conn.query_int("SELECT 1 FROM node_cancellations WHERE id = ?1", id))) return tx.commit();
    auto fresh = validate_fresh(m_conn, id, c);
    if (!fresh) {
        BREK_TRY_VOID(tx.commit());
        return std::unexpected(fresh.error());
    }
    BREK_TRY_VOID(prune_cancellations(m_conn));
    BREK_TRY(m_conn.execute("INSERT INTO node_cancellations (id, cancelled_ms, issued_ms) VALUES (?1, ?2, ?3)", id, c,
                            *fresh));
    return tx.commit();
}

Result<json> Store::status(std::string_view id, int64_t now) {
    {
        auto st = BREK_TRY(
            m_conn.prepare("SELECT state, response, outcome, cancel_requested FROM node_operations WHERE id = ?1"));
        BREK_TRY_VOID(st.bind(1, id));
        if (BREK_TRY(st.step())) {
            json out = json::object();
            const auto response = st.text_opt(1);
            out["cancellation_requested"] = st.int64(3) != 0;
            auto outcome = parse_stored(st.text_opt(2));
            out["outcome"] = outcome ? *outcome : json(nullptr);
            auto parsed = parse_stored(response);
            out["response"] = parsed ? *parsed : json(nullptr);
            out["result_available"] = response.has_value();
            out["state"] = st.text(0);
            return out;
        }
    }
    if (BREK_TRY(m_conn.query_int("SELECT 1 FROM node_cancellations WHERE id = ?1", id))) {
        return json{{"admitted", false},        {"cancellation_requested", true}, {"replay_allowed", false},
                    {"response", nullptr},      {"result_available", false},      {"state", "cancelled"}};
    }
    const int64_t c = BREK_TRY(effective_clock(m_conn, now));
    const int64_t floor = BREK_TRY(admission_floor(m_conn));
    const auto t = BREK_TRY(issued(id));
    if (t && *t <= std::max(floor, sat_sub(c, kAdmissionWindowMs))) {
        return json{{"execution_may_have_occurred", true}, {"replay_allowed", false}, {"response", nullptr},
                    {"result_available", false},           {"state", "expired"}};
    }
    return fail("unknown operation ID");
}

Result<json> Store::health() {
    const Usage all = BREK_TRY(usage(m_conn, "all"));
    const Usage cancel = BREK_TRY(usage(m_conn, "cancel"));
    const int64_t clock = BREK_TRY(effective_clock(m_conn, 0));
    const int64_t floor = BREK_TRY(admission_floor(m_conn));
    json out = json::object();
    out["admission_floor_ms"] = floor;
    out["admission_window_ms"] = kAdmissionWindowMs;
    out["clock_ms"] = clock;
    out["legacy_limit"] = m_limits.legacy_limit;
    out["legacy_records"] = all.legacy;
    out["min_free_bytes"] = m_limits.min_free_bytes;
    out["per_machine_limit"] = m_limits.per_machine_limit;
    out["pre_cancellations"] = cancel.records;
    out["receipt_window_ms"] = kReceiptWindowMs;
    out["record_limit"] = m_limits.record_limit;
    out["records"] = all.records;
    out["reserved_bytes"] = sat_mul(all.running, m_limits.response_reserve);
    out["response_budget"] = m_limits.response_budget;
    out["response_bytes"] = all.response_bytes;
    return out;
}

Result<void> Store::maintain(int64_t now) {
    if (m_read_only) return {};  // nothing can be pruned until there is room again
    BREK_TRY_VOID(writable());
    {
        auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
        const int64_t c = BREK_TRY(advance_clock(m_conn, now));
        BREK_TRY_VOID(prune(m_conn, c, std::nullopt));
        BREK_TRY_VOID(tx.commit());
    }
    auto cp = BREK_TRY(m_conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
    BREK_TRY(cp.step());
    return {};
}

Result<void> prune(sql::Connection& conn, int64_t clock, std::optional<std::string_view> machine_id) {
    const int64_t floor = BREK_TRY(admission_floor(conn));
    const int64_t cutoff = sat_sub(clock, kReceiptWindowMs);
    if (machine_id) {
        BREK_TRY(conn.execute(
            "DELETE FROM node_operations WHERE id IN (SELECT id FROM node_operations INDEXED BY"
            " node_operations_machine_gc WHERE machine_id = ?1 AND issued_ms IS NOT NULL AND state != 'running'"
            " AND finished_ms <= ?2 AND issued_ms <= ?3 LIMIT ?4)",
            *machine_id, cutoff, floor, kPruneBatch));
    }
    BREK_TRY(conn.execute(
        "DELETE FROM node_operations WHERE id IN (SELECT id FROM node_operations INDEXED BY node_operations_gc"
        " WHERE issued_ms IS NOT NULL AND state != 'running' AND finished_ms <= ?1 AND issued_ms <= ?2 LIMIT ?3)",
        cutoff, floor, kPruneBatch));
    BREK_TRY(conn.execute(
        "UPDATE node_operations SET response = NULL WHERE id IN (SELECT id FROM node_operations INDEXED BY"
        " node_operations_bodies WHERE response IS NOT NULL AND state != 'running' AND finished_ms <= ?1 LIMIT ?2)",
        cutoff, kPruneBatch));
    return prune_cancellations(conn);
}

Result<void> prune_cancellations(sql::Connection& conn) {
    const int64_t floor = BREK_TRY(admission_floor(conn));
    BREK_TRY(conn.execute(
        "DELETE FROM node_cancellations WHERE id IN (SELECT id FROM node_cancellations INDEXED BY"
        " node_cancellations_expiry WHERE issued_ms IS NOT NULL AND issued_ms <= ?1 LIMIT ?2)",
        floor, kPruneBatch));
    return {};
}

}  // namespace brek::operation_store
