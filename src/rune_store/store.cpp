#include "rune_store/rune_store.h"

#include "base/paths.h"
#include "base/text.h"
#include "embed/private_file.h"
#include "vector_bytes/vector_bytes.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace brek::rune {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS symbols (
    id INTEGER PRIMARY KEY,
    project TEXT NOT NULL,
    file TEXT NOT NULL,
    name TEXT NOT NULL,
    natural_name TEXT NOT NULL,
    doc TEXT NOT NULL,
    body TEXT NOT NULL,
    line INTEGER NOT NULL,
    hash TEXT NOT NULL,
    embedding BLOB,
    embed_attempts INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    UNIQUE(project, file, line, name)
);
CREATE INDEX IF NOT EXISTS idx_symbols_project ON symbols(project);
CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(project, file);
CREATE INDEX IF NOT EXISTS idx_symbols_pending ON symbols(embedding) WHERE embedding IS NULL;
CREATE TABLE IF NOT EXISTS project_paths (
    project TEXT PRIMARY KEY,
    path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rune_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS code_edges (
    id INTEGER PRIMARY KEY,
    project TEXT NOT NULL,
    source_file TEXT NOT NULL,
    source_line INTEGER NOT NULL,
    source_name TEXT NOT NULL,
    raw_target TEXT NOT NULL,
    target_file TEXT,
    target_line INTEGER,
    target_name TEXT,
    relation TEXT NOT NULL,
    provenance TEXT NOT NULL,
    resolution TEXT NOT NULL,
    evidence_line INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(project, source_file, source_line, source_name, raw_target, relation, evidence_line)
);
CREATE INDEX IF NOT EXISTS idx_code_edges_source ON code_edges(project, source_name, source_file);
CREATE INDEX IF NOT EXISTS idx_code_edges_target ON code_edges(project, target_name, target_file);
CREATE INDEX IF NOT EXISTS idx_code_edges_file ON code_edges(project, source_file);
)";

std::string format_float(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) return std::to_string(static_cast<int64_t>(v));
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

Result<void> set_meta(const RuneStore& store, std::string_view key, const std::string& value) {
    auto c = BREK_TRY(store.conn());
    BREK_TRY(
        c.execute("INSERT INTO rune_meta (key, value) VALUES (?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value));
    return {};
}

}  // namespace

namespace detail {

std::vector<float> blob_to_floats(const std::vector<uint8_t>& blob) {
    return vector_bytes::to_floats(blob);
}

int64_t now_unix() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? s : 0;
}

}  // namespace detail

std::string symbol_hash(const Symbol& s) {
    std::string bytes;
    bytes.reserve(s.name.size() + s.natural_name.size() + s.doc.size() + s.body.size() + 4);
    for (const std::string* part : {&s.name, &s.natural_name, &s.doc, &s.body}) {
        bytes += *part;
        bytes.push_back('\xFF');
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(text::siphash13(bytes)));
    return hex;
}

std::string floats_to_blob(const std::vector<float>& values) {
    return vector_bytes::from_floats(values);
}

SymbolRow SymbolRow::from_symbol(const Symbol& s) {
    return SymbolRow{s.project, s.file, s.name, s.natural_name, s.doc, s.body, symbol_hash(s), s.line};
}

std::string PendingRow::embed_text() const {
    std::string t = project + ": " + name + " " + natural_name + " " + doc;
    std::erase(t, '\0');
    return t;
}

std::filesystem::path default_db_path() {
    auto dir = paths::app_support_dir();
    // Without a usable data folder the file still has a fixed place to be
    // refused at, rather than a relative path.
    return (dir ? *dir : paths::home() / ".local" / "share" / "BrekTerminal") / "rune_index.sqlite3";
}

Result<RuneStore> RuneStore::open_default() {
    return open_at(default_db_path());
}

Result<RuneStore> RuneStore::open_at(std::filesystem::path path) {
    // The store holds the user's code: its folder is private and the file 0600.
    BREK_TRY_VOID(embed::prepare_private_file(path));
    RuneStore store(std::move(path));
    BREK_TRY_VOID(store.migrate());
    return store;
}

Result<RuneStore> RuneStore::existing_default() {
    auto path = default_db_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("rune: the store does not exist yet");
    return RuneStore(std::move(path));
}

Result<sql::Connection> RuneStore::conn() const {
    auto c = BREK_TRY(sql::Connection::open(m_path.string(), sql::OpenMode::ReadWriteCreate));
    BREK_TRY_VOID(c.set_busy_timeout(10'000));
    BREK_TRY_VOID(c.exec("PRAGMA synchronous = NORMAL"));
    return c;
}

Result<void> RuneStore::migrate() const {
    auto c = BREK_TRY(conn());
    (void)BREK_TRY(c.pragma("PRAGMA journal_mode = WAL"));
    return c.exec(kSchema);
}

Result<std::pair<uint64_t, uint64_t>> RuneStore::counts() const {
    auto c = BREK_TRY(conn());
    const int64_t all = BREK_TRY(c.query_int("SELECT COUNT(*) FROM symbols")).value_or(0);
    const int64_t null = BREK_TRY(c.query_int("SELECT COUNT(*) FROM symbols WHERE embedding IS NULL")).value_or(0);
    return std::make_pair(uint64_t(all), uint64_t(std::max<int64_t>(0, all - null)));
}

Result<bool> RuneStore::is_empty() const {
    auto c = BREK_TRY(conn());
    return !BREK_TRY(c.query_int("SELECT 1 FROM symbols LIMIT 1")).has_value();
}

Result<void> RuneStore::vacuum() const {
    auto c = BREK_TRY(conn());
    BREK_TRY_VOID(c.exec("VACUUM"));
    (void)BREK_TRY(c.pragma("PRAGMA wal_checkpoint(TRUNCATE)"));
    return {};
}

Result<std::optional<uint32_t>> RuneStore::graph_version() const {
    auto c = BREK_TRY(conn());
    const auto text = BREK_TRY(c.query_text("SELECT value FROM rune_meta WHERE key = 'graph_version'"));
    if (!text) return std::optional<uint32_t>{};
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::optional<uint32_t>{};
    uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::optional<uint32_t>{};
    return std::optional<uint32_t>(v);
}

Result<void> RuneStore::set_graph_version(uint32_t version) const {
    return set_meta(*this, "graph_version", std::to_string(version));
}

Result<std::optional<double>> RuneStore::last_full_pass() const {
    auto c = BREK_TRY(conn());
    const auto text = BREK_TRY(c.query_text("SELECT value FROM rune_meta WHERE key = 'last_full_pass'"));
    if (!text || text->empty()) return std::optional<double>{};
    double v = 0;
    const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || p != text->data() + text->size()) return std::optional<double>{};
    return std::optional<double>(v);
}

Result<void> RuneStore::set_last_full_pass(double unix_seconds) const {
    return set_meta(*this, "last_full_pass", format_float(unix_seconds));
}

Result<std::map<std::string, std::string>> RuneStore::project_paths() const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare("SELECT project, path FROM project_paths"));
    std::map<std::string, std::string> out;
    while (BREK_TRY(stmt.step())) out[stmt.text(0)] = stmt.text(1);
    return out;
}

Result<void> RuneStore::upsert_project_path(const std::string& project, const std::string& path) const {
    auto c = BREK_TRY(conn());
    BREK_TRY(
        c.execute("INSERT INTO project_paths (project, path) VALUES (?1, ?2) "
                  "ON CONFLICT(project) DO UPDATE SET path = excluded.path",
                  project, path));
    return {};
}

}  // namespace brek::rune
