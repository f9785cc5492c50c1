#include "project_memory/project_memory.h"

#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>

#include <sqlite3.h>

namespace brek::project_memory {
namespace {

constexpr std::string_view kLegacyBatch =
    "CREATE TABLE IF NOT EXISTS project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id INTEGER NOT NULL REFERENCES projects(id), category TEXT NOT NULL, title TEXT NOT NULL, "
    "body TEXT NOT NULL, embedding BLOB, created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')));"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_memory_key ON project_memory(project_id, category, title);"
    "CREATE INDEX IF NOT EXISTS idx_project_memory_project ON project_memory(project_id, category);";

constexpr std::string_view kAnchorBatch =
    "CREATE TABLE IF NOT EXISTS memory_anchors (id INTEGER PRIMARY KEY AUTOINCREMENT, mem_table TEXT NOT NULL, "
    "memory_id INTEGER NOT NULL, text TEXT NOT NULL, embedding BLOB NOT NULL, created_at REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_memory_anchors_row ON memory_anchors(mem_table, memory_id);";

constexpr size_t kMinAnchors = 2, kMaxAnchors = 4, kAnchorChars = 240;

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string first_chars(std::string_view s, size_t limit) {
    size_t at = 0, n = 0;
    for (; at < s.size(); ++at) {
        if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && n++ == limit) break;
    }
    return std::string(s.substr(0, at));
}

MemoryRow read_memory_row(const sql::Statement& s) {
    return MemoryRow{s.int64(0), s.int64(1), s.text(2), s.text(3), s.text(4), s.real(5), s.real(6)};
}

}  // namespace

std::string embedding_to_blob(const std::vector<float>& vector) { return vector_bytes::from_floats(vector); }

std::vector<float> blob_to_embedding(const std::vector<uint8_t>& blob) { return vector_bytes::to_floats(blob); }

std::string active_table() { return central_stream::enabled() ? "cs_project_memory" : "project_memory"; }

Result<void> create_table(sql::Connection& conn) {
    BREK_TRY_VOID(conn.exec(kLegacyBatch));
    if (memory_layers::enabled()) BREK_TRY_VOID(memory_layers::migrate(conn, "project_memory"));
    return {};
}

Result<int64_t> store(int64_t project_id, const std::string& category, const std::string& title,
                      const std::string& body) {
    const bool layered = memory_layers::enabled();
    const std::string text = layered ? embed::document_text(title, body) : title + "\n" + body;
    // A model that is down costs the entry its recall, never the entry itself.
    auto vector = embed::embed_text(text);
    std::optional<std::string> blob;
    if (vector) blob = embedding_to_blob(*vector);
    const double now = std::max(0.0, time::unix_now());

    const std::string table = active_table();
    // The registry's older records reach the central stream's table before the first write there.
    if (table == "cs_project_memory") central_stream::ensure_backfilled();
    auto rw = BREK_TRY(session_log::shared_rw());
    auto& conn = rw.conn();
    if (table == "project_memory") BREK_TRY_VOID(create_table(conn));
    auto upsert = BREK_TRY(conn.prepare(fmt::format(
        "INSERT INTO {} (project_id, category, title, body, embedding, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(project_id, category, title) DO UPDATE SET "
        "body = excluded.body, embedding = excluded.embedding, updated_at = excluded.updated_at",
        table)));
    BREK_TRY_VOID(upsert.bind_all(project_id, category, title, body));
    if (blob)
        BREK_TRY_VOID(upsert.bind(5, sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size())}));
    else
        BREK_TRY_VOID(upsert.bind(5, sql::Null{}));
    BREK_TRY_VOID(upsert.bind(6, now));
    BREK_TRY_VOID(upsert.run());
    const auto id = BREK_TRY(conn.query_int(
        fmt::format("SELECT id FROM {} WHERE project_id = ?1 AND category = ?2 AND title = ?3", table), project_id,
        category, title));
    if (!id) return fail("project_memory: the stored entry cannot be read back");
    if (layered && blob) (void)conn.execute(fmt::format("UPDATE {} SET embed_v = 2 WHERE id = ?1", table), *id);
    return *id;
}

Result<std::optional<MemoryRow>> get_in(sql::Connection& conn, const std::string& table, int64_t id) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT id, project_id, category, title, body, updated_at, created_at FROM {} WHERE id = ?1", table)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<MemoryRow>{};
    return std::optional<MemoryRow>(read_memory_row(stmt));
}

Result<std::optional<MemoryRow>> get(int64_t id) {
    const std::string table = active_table();
    auto conn = BREK_TRY(session_log::shared_ro());
    if (!conn.table_exists(table)) return std::optional<MemoryRow>{};
    return get_in(conn, table, id);
}

Result<std::vector<ManagerMemoryEntry>> query(int64_t project_id, const std::optional<std::string>& category) {
    const std::string table = active_table();
    auto conn = BREK_TRY(session_log::shared_ro());
    std::vector<ManagerMemoryEntry> out;
    if (!conn.table_exists(table)) return out;
    auto stmt = BREK_TRY(conn.prepare(
        category ? fmt::format("SELECT id, project_id, category, title, body, updated_at FROM {} "
                               "WHERE project_id = ?1 AND category = ?2 ORDER BY updated_at DESC",
                               table)
                 : fmt::format("SELECT id, project_id, category, title, body, updated_at FROM {} "
                               "WHERE project_id = ?1 ORDER BY category ASC, updated_at DESC",
                               table)));
    BREK_TRY_VOID(stmt.bind(1, project_id));
    if (category) BREK_TRY_VOID(stmt.bind(2, *category));
    while (BREK_TRY(stmt.step()))
        out.push_back({stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.real(5)});
    return out;
}

Result<bool> remove(int64_t project_id, const std::string& category, const std::string& title) {
    const std::string table = active_table();
    auto rw = BREK_TRY(session_log::shared_rw());
    if (!rw->table_exists(table)) return false;
    const int n = BREK_TRY(rw->execute(
        fmt::format("DELETE FROM {} WHERE project_id = ?1 AND category = ?2 AND title = ?3", table), project_id,
        category, title));
    return n > 0;
}

std::vector<Candidate> read_candidates(sql::Connection& conn, const std::string& statement, int64_t project_id,
                                       std::optional<double> now) {
    std::vector<Candidate> out;
    auto stmt = conn.prepare(statement);
    if (!stmt || !stmt->bind(1, project_id)) return out;
    if (now && !stmt->bind(2, *now)) return out;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        if (stmt->column_count() < 6) continue;
        // Straight from SQLite's buffer: recall reads thousands of blobs per call.
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt->raw(), 5));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 5));
        if (size / 4 != kRecallDim) continue;
        auto vector = vector_bytes::to_floats(std::span(bytes, size));
        if (vector.size() != kRecallDim) continue;
        out.push_back({stmt->int64(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->real(4), std::move(vector)});
    }
    return out;
}

std::vector<Candidate> candidates(sql::Connection& conn, int64_t project_id) {
    return read_candidates(conn,
                           fmt::format("SELECT id, category, title, body, updated_at, embedding FROM {} "
                                       "WHERE project_id = ?1 AND embedding IS NOT NULL",
                                       active_table()),
                           project_id, std::nullopt);
}

std::vector<Candidate> system_candidates(sql::Connection& conn, int64_t project_id, double now) {
    return read_candidates(
        conn,
        fmt::format("SELECT id, category, title, body, updated_at, embedding FROM {} WHERE project_id = ?1 "
                    "AND embedding IS NOT NULL AND lower(trim(slot_key)) LIKE 'system:%' AND superseded_by IS NULL "
                    "AND (valid_until IS NULL OR valid_until > ?2) AND status = 'confirmed' AND sensitivity = "
                    "'normal' AND (layer IS NULL OR layer <> 'user') ORDER BY id ASC",
                    active_table()),
        project_id, now);
}

AnchorMap anchors(sql::Connection& conn) {
    AnchorMap out;
    auto stmt = conn.prepare("SELECT memory_id, embedding FROM memory_anchors WHERE mem_table = ?1");
    if (!stmt || !stmt->bind(1, active_table())) return out;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        auto vector = blob_to_embedding(stmt->blob(1));
        if (vector.size() == kRecallDim) out[stmt->int64(0)].push_back(std::move(vector));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> parse_anchors(const nlohmann::json& value) {
    std::vector<std::string> usable;
    if (value.is_null()) return usable;
    if (!value.is_array()) return std::unexpected(std::string("anchors must be a list of 2-4 short sentences"));
    for (const auto& element : value) {
        if (!element.is_string()) continue;
        std::string joined;
        for (auto word : text::words(element.get_ref<const std::string&>())) {
            if (!joined.empty()) joined += ' ';
            joined += word;
        }
        if (!joined.empty()) usable.push_back(std::move(joined));
    }
    if (usable.empty()) return usable;
    if (usable.size() < kMinAnchors || usable.size() > kMaxAnchors || usable.size() != value.size())
        return std::unexpected(fmt::format("Not recorded: give {}-{} anchors, each a non-empty sentence (got {} usable of {}).",
                                           kMinAnchors, kMaxAnchors, usable.size(), value.size()));
    for (const auto& sentence : usable)
        if (char_count(sentence) > kAnchorChars)
            return std::unexpected(fmt::format(
                "Not recorded: an anchor is one short situation (at most {} characters): \"{}\u2026\"", kAnchorChars,
                first_chars(sentence, 40)));
    return usable;
}

Result<int64_t> set_anchors_in(sql::Connection& conn, const std::string& table, int64_t memory_id,
                               const std::vector<std::pair<std::string, std::vector<float>>>& anchors, double now) {
    BREK_TRY_VOID(conn.exec(kAnchorBatch));
    BREK_TRY_VOID(conn.execute("DELETE FROM memory_anchors WHERE mem_table = ?1 AND memory_id = ?2", table, memory_id));
    int64_t written = 0;
    for (const auto& [sentence, vector] : anchors) {
        if (vector.size() != kRecallDim) continue;
        const auto blob = embedding_to_blob(vector);
        BREK_TRY_VOID(conn.execute(
            "INSERT INTO memory_anchors (mem_table, memory_id, text, embedding, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            table, memory_id, sentence,
            sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, now));
        ++written;
    }
    return written;
}

bool setup_finished(int64_t project_id) {
    auto entries = query(project_id, std::nullopt);
    if (!entries) return false;
    for (const auto& e : *entries) {
        const auto title = text::ascii_lower(text::trim(e.title));
        if (title == "setup done") return true;
        if (title == "setup step" && text::ascii_lower(e.body).find("setup finished") != std::string::npos) return true;
    }
    return false;
}

std::optional<int64_t> user_project_id() {
    auto data = paths::app_support_dir();
    if (!data) return std::nullopt;
    return central_stream::active_project_id_for_ref((*data / "manager").string());
}

}  // namespace brek::project_memory
