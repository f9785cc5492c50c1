// Opening the queue, its schema, acceptance of envelopes and the reads.

#include "delivery.h"

#include "base/fd.h"
#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brek::delivery {

namespace {

constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS connectivity_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO connectivity_meta (key, value) VALUES ('schema_version', '1');
INSERT OR IGNORE INTO connectivity_meta (key, value) VALUES ('identity', lower(hex(randomblob(16))));
CREATE TABLE IF NOT EXISTS connectivity_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace TEXT NOT NULL,
    source_node TEXT NOT NULL,
    source_session TEXT NOT NULL,
    message_id TEXT NOT NULL,
    target_node TEXT NOT NULL,
    target_session TEXT NOT NULL,
    target_generation TEXT NOT NULL,
    envelope TEXT NOT NULL,
    digest BLOB NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_until_ms INTEGER,
    next_attempt_ms INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL,
    last_error TEXT,
    UNIQUE (workspace, source_node, source_session, message_id)
);
CREATE INDEX IF NOT EXISTS connectivity_jobs_due ON connectivity_jobs (state, next_attempt_ms);
CREATE INDEX IF NOT EXISTS connectivity_jobs_target ON connectivity_jobs (target_node, target_session, id);
)sql";

constexpr std::string_view kPartialIndexes = R"sql(
CREATE INDEX IF NOT EXISTS connectivity_jobs_open
    ON connectivity_jobs (target_node, target_session, id, state, next_attempt_ms, lease_until_ms)
    WHERE state IN ('pending', 'leased', 'dispatching', 'uncertain');
CREATE INDEX IF NOT EXISTS connectivity_jobs_submitted
    ON connectivity_jobs (target_node, target_session, updated_at_ms)
    WHERE state = 'submitted';
)sql";

constexpr int kBusyTimeoutMs = 2000;

// A missing meta row reads as absent, not as an error.
brek::Result<std::optional<std::string>> meta(sql::Connection& conn, std::string_view key) {
    return conn.query_text("SELECT value FROM connectivity_meta WHERE key = ?1", key);
}

brek::Result<bool> has_table(sql::Connection& conn, std::string_view name) {
    auto found = BREK_TRY(conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
    return found.has_value();
}

bool bounded_text(std::string_view s) { return !s.empty() && s.size() <= kMaxIdentifierBytes; }

// The database file is created 0600 before SQLite sees it (SQLite gives its
// -wal and -shm files the same mode): it holds other sessions' messages.
brek::Result<void> create_private_file(const std::filesystem::path& path) {
    const brek::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.open()) return {};
    if (errno == EEXIST) return {};
    return fail("cannot create " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

brek::Result<Receipt> receipt(sql::Connection& conn, int64_t id) {
    auto stmt = BREK_TRY(conn.prepare("SELECT id, state, attempts, last_error FROM connectivity_jobs WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return fail("no such row: delivery job " + std::to_string(id));
    Receipt r;
    r.id = stmt.int64(0);
    r.state = BREK_TRY(parse_state(stmt.text(1)));
    r.attempts = stmt.int64(2);
    r.last_error = stmt.text_opt(3);
    return r;
}

brek::Result<bool> has_due(sql::Connection& conn, std::string_view target_node, std::string_view target_session,
                           int64_t now) {
    // The state terms repeat the partial index's condition so SQLite can use it.
    auto found = BREK_TRY(conn.query_int(
        "SELECT EXISTS (SELECT 1 FROM connectivity_jobs"
        " WHERE target_node = ?1 AND target_session = ?2"
        " AND state IN ('pending', 'leased', 'dispatching', 'uncertain')"
        " AND ((state = 'pending' AND next_attempt_ms <= ?3)"
        "   OR (state IN ('leased', 'dispatching') AND lease_until_ms <= ?3)))",
        target_node, target_session, now));
    return found.value_or(0) != 0;
}

brek::Result<bool> needs_indexes(sql::Connection& conn) {
    if (!BREK_TRY(has_table(conn, "connectivity_jobs"))) return false;
    auto count = BREK_TRY(conn.query_int(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'connectivity_jobs'"
        " AND name IN ('connectivity_jobs_open', 'connectivity_jobs_submitted')"));
    return count.value_or(0) < 2;
}

brek::Result<bool> ensure_indexes(sql::Connection& conn) {
    if (!BREK_TRY(needs_indexes(conn))) return false;
    BREK_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    auto created = conn.exec(kPartialIndexes);
    if (created) created = conn.exec("COMMIT");
    if (!created) {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(created.error());
    }
    return true;
}

Result<bool> Store::schema_ready(sql::Connection& conn) {
    const bool has_meta = BREK_TRY(has_table(conn, "connectivity_meta"));
    const bool has_jobs = BREK_TRY(has_table(conn, "connectivity_jobs"));
    if (!has_meta) {
        if (has_jobs) return std::unexpected(Error::invalid("delivery schema metadata missing"));
        return false;
    }
    auto version = BREK_TRY(meta(conn, "schema_version"));
    if (version && *version != "1") return std::unexpected(Error::invalid("unsupported delivery schema version"));
    auto identity = BREK_TRY(meta(conn, "identity"));
    if (identity && (identity->empty() || identity->size() > kMaxIdentifierBytes))
        return std::unexpected(Error::invalid("invalid delivery workspace identity"));
    if (has_jobs && (!version || !identity)) return std::unexpected(Error::invalid("delivery schema metadata missing"));
    auto indexes = BREK_TRY(conn.query_int(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'connectivity_jobs'"
        " AND name IN ('connectivity_jobs_due', 'connectivity_jobs_target')"));
    return indexes.value_or(0) == 2 && version && identity && has_jobs;
}

Result<Store> Store::open(const std::filesystem::path& path) {
    BREK_TRY_VOID(create_private_file(path));
    auto conn = BREK_TRY(sql::Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    return from_connection(std::move(conn));
}

Result<Store> Store::open_read_only(const std::filesystem::path& path) {
    auto conn = BREK_TRY(sql::Connection::open_immutable(path.string()));
    if (!BREK_TRY(schema_ready(conn))) return std::unexpected(Error::invalid("delivery schema initialization incomplete"));
    return Store(std::move(conn));
}

Result<Store> Store::from_connection(sql::Connection conn) {
    // Every early return drops `conn`, which closes it.
    BREK_TRY_VOID(conn.set_busy_timeout(kBusyTimeoutMs));
    auto mode = BREK_TRY(conn.pragma("PRAGMA journal_mode"));
    if (mode != "wal" && mode != "memory") {
        // Whatever mode SQLite settles on is accepted: a database another
        // process holds in a rollback journal still works, only slower.
        BREK_TRY_VOID(conn.pragma("PRAGMA journal_mode = WAL"));
    }
    BREK_TRY_VOID(conn.exec("PRAGMA synchronous = FULL"));
    if (BREK_TRY(schema_ready(conn))) return Store(std::move(conn));

    {
        auto tx = BREK_TRY(sql::Transaction::immediate(conn));
        BREK_TRY_VOID(conn.exec(kBaseSchema));
        BREK_TRY_VOID(conn.exec(kPartialIndexes));
        if (!BREK_TRY(schema_ready(conn))) return std::unexpected(Error::invalid("delivery schema initialization incomplete"));
        BREK_TRY_VOID(tx.commit());
    }
    return Store(std::move(conn));
}

Result<Receipt> Store::accept(const Envelope& envelope, int64_t now) { return accept_impl(envelope, now, nullptr); }

Result<Receipt> Store::accept_impl(const Envelope& envelope, int64_t now, const AcceptStep* step) {
    for (const auto* field : {&envelope.workspace, &envelope.source_node, &envelope.source_session,
                              &envelope.message_id, &envelope.target_node, &envelope.target_session,
                              &envelope.target_generation, &envelope.kind}) {
        if (!bounded_text(*field)) return std::unexpected(Error::invalid("delivery identifiers must contain 1..256 bytes"));
    }
    if (envelope.payload.size() > kMaxPayloadBytes) return std::unexpected(Error::invalid("delivery payload exceeds 1 MiB"));
    auto json = envelope.to_json();
    if (!json) return std::unexpected(Error::invalid("invalid envelope"));
    const auto digest = digest::sha256(*json);
    const sql::Blob digest_blob{std::span<const uint8_t>(digest.data(), digest.size())};

    auto tx = BREK_TRY(sql::Transaction::immediate(m_conn));
    auto run_step = [&](const Receipt& r) -> Result<void> {
        if (step) BREK_TRY_VOID((*step)(m_conn, r));
        return {};
    };

    {
        auto stmt = BREK_TRY(m_conn.prepare(
            "SELECT id, digest FROM connectivity_jobs"
            " WHERE workspace = ?1 AND source_node = ?2 AND source_session = ?3 AND message_id = ?4"));
        BREK_TRY_VOID(stmt.bind_all(envelope.workspace, envelope.source_node, envelope.source_session, envelope.message_id));
        if (BREK_TRY(stmt.step())) {
            const int64_t id = stmt.int64(0);
            const auto stored = stmt.blob(1);
            stmt = sql::Statement();
            if (stored.size() != digest.size() || !std::equal(stored.begin(), stored.end(), digest.begin()))
                return std::unexpected(Error(ErrorKind::ConflictingMessageId));
            // A repeat is answered whatever has happened since: expiry and
            // capacity only govern new messages.
            auto existing = BREK_TRY(delivery::receipt(m_conn, id));
            BREK_TRY_VOID(run_step(existing));
            BREK_TRY_VOID(tx.commit());
            return existing;
        }
    }

    if (envelope.expires_at_ms <= now) return std::unexpected(Error::invalid("message already expired"));

    {
        // Byte length (not character count) of the open envelopes, so the
        // bound really is 256 MiB of stored text.
        auto stmt = BREK_TRY(m_conn.prepare(
            "SELECT count(*), coalesce(sum(octet_length(envelope)), 0) FROM connectivity_jobs"
            " WHERE state IN ('pending', 'leased', 'dispatching', 'uncertain')"));
        if (!BREK_TRY(stmt.step())) return std::unexpected(Error(brek::Error("open job count gave no row")));
        const int64_t open_jobs = stmt.int64(0);
        const int64_t open_bytes = stmt.int64(1);
        if (open_jobs >= kMaxOpenJobs || open_bytes + static_cast<int64_t>(json->size()) > kMaxOpenEnvelopeBytes)
            return std::unexpected(Error(ErrorKind::QueueFull));
    }

    BREK_TRY(m_conn.execute(
        "INSERT INTO connectivity_jobs (workspace, source_node, source_session, message_id, target_node,"
        " target_session, target_generation, envelope, digest, next_attempt_ms, created_at_ms, updated_at_ms,"
        " expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10, ?11)",
        envelope.workspace, envelope.source_node, envelope.source_session, envelope.message_id, envelope.target_node,
        envelope.target_session, envelope.target_generation, *json, digest_blob, now, envelope.expires_at_ms));
    auto created = BREK_TRY(delivery::receipt(m_conn, m_conn.last_insert_rowid()));
    BREK_TRY_VOID(run_step(created));
    BREK_TRY_VOID(tx.commit());
    return created;
}

Result<std::optional<Envelope>> Store::existing(std::string_view workspace, std::string_view source_node,
                                                std::string_view source_session, std::string_view message_id) {
    auto text = BREK_TRY(m_conn.query_text(
        "SELECT envelope FROM connectivity_jobs"
        " WHERE workspace = ?1 AND source_node = ?2 AND source_session = ?3 AND message_id = ?4",
        workspace, source_node, source_session, message_id));
    if (!text) return std::optional<Envelope>{};
    auto parsed = Envelope::from_json(*text);
    if (!parsed) return std::unexpected(Error::invalid("stored envelope corrupt"));
    return std::optional<Envelope>(std::move(*parsed));
}

Result<std::string> Store::identity() {
    auto value = BREK_TRY(meta(m_conn, "identity"));
    if (!value) return std::unexpected(Error(brek::Error("no such row: delivery identity")));
    return *value;
}

Result<std::string> Store::new_message_id() {
    auto value = BREK_TRY(m_conn.query_text("SELECT lower(hex(randomblob(16)))"));
    if (!value) return std::unexpected(Error(brek::Error("randomblob gave no value")));
    return *value;
}

Result<Receipt> Store::receipt(int64_t id) { return delivery::receipt(m_conn, id); }

}  // namespace brek::delivery
