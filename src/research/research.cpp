#include "research/research.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "machine_load/machine_load.h"
#include "notes/unicode.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"
#include "vector_index/vector_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>

namespace brek::research {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "brek_core::research";
constexpr int64_t kThrottleSecs = 600;
constexpr size_t kQueryCacheSize = 16;

constexpr const char* kColumns = "id, query, content, source, project, tags, created_at";

std::atomic<bool> s_backlog{true};

struct Seams {
    std::mutex mutex;
    std::function<bool()> busy;
    std::function<int64_t()> clock;
};
Seams& seams() {
    static Seams s;
    return s;
}
bool is_busy() {
    std::function<bool()> f;
    {
        std::lock_guard lock(seams().mutex);
        f = seams().busy;
    }
    return f ? f() : machine_load::busy();
}
int64_t now_secs() {
    std::function<int64_t()> f;
    {
        std::lock_guard lock(seams().mutex);
        f = seams().clock;
    }
    if (f) return f();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// BACKFILL: the end time of the latest throttled pass.
std::mutex s_backfill_mutex;
std::optional<int64_t> s_last_pass;

// The last questions asked and their vectors, least recently used first.
std::mutex s_query_mutex;
std::list<std::pair<std::string, std::vector<float>>> s_queries;

std::optional<std::vector<float>> cached_query(const std::string& q) {
    std::lock_guard lock(s_query_mutex);
    for (auto it = s_queries.begin(); it != s_queries.end(); ++it)
        if (it->first == q) {
            s_queries.splice(s_queries.end(), s_queries, it);
            return s_queries.back().second;
        }
    return std::nullopt;
}
void remember_query(const std::string& q, const std::vector<float>& v) {
    std::lock_guard lock(s_query_mutex);
    for (auto it = s_queries.begin(); it != s_queries.end(); ++it)
        if (it->first == q) {
            s_queries.erase(it);
            break;
        }
    if (s_queries.size() >= kQueryCacheSize) s_queries.pop_front();
    s_queries.emplace_back(q, v);
}

Result<sql::Connection> open_conn() {
    auto conn = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(create_table(conn));
    return conn;
}

sql::Blob as_blob(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

std::string embed_input(const std::string& query, const std::string& content) { return query + "\n\n" + content; }

size_t batch_size() { return is_busy() ? 5 : 50; }

template <typename Bind>
Result<std::vector<ResearchEntry>> collect(sql::Connection& conn, const std::string& sql_text, Bind bind) {
    auto stmt = BREK_TRY(conn.prepare(sql_text));
    BREK_TRY_VOID(bind(stmt));
    std::vector<ResearchEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(BREK_TRY(row_without_embedding(stmt)));
    return out;
}

}  // namespace

namespace detail {
void set_busy(std::function<bool()> busy) {
    std::lock_guard lock(seams().mutex);
    seams().busy = std::move(busy);
}
void set_clock(std::function<int64_t()> clock) {
    std::lock_guard lock(seams().mutex);
    seams().clock = std::move(clock);
}
bool backlog_flag() { return s_backlog.load(std::memory_order_acquire); }
void reset() {
    set_busy({});
    set_clock({});
    s_backlog.store(true, std::memory_order_release);
    {
        std::lock_guard lock(s_backfill_mutex);
        s_last_pass.reset();
    }
    std::lock_guard lock(s_query_mutex);
    s_queries.clear();
}
}  // namespace detail

namespace {
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}
}  // namespace

ordered_json to_json(const ResearchEntry& e) {
    ordered_json j;
    j["id"] = e.id;
    j["query"] = e.query;
    j["content"] = e.content;
    j["source"] = e.source;
    j["project"] = or_null(e.project);
    j["tags"] = or_null(e.tags);
    j["created_at"] = e.created_at;
    j["score"] = or_null(e.score);
    return j;
}

std::string embedding_to_blob(std::span<const float> vector) { return vector_bytes::from_floats(vector); }

Result<void> create_table(sql::Connection& conn) {
    static constexpr const char* kStatements[] = {
        "CREATE TABLE IF NOT EXISTS research_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT NOT NULL, "
        "content TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'unknown', project TEXT, tags TEXT, embedding BLOB, "
        "created_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
        "CREATE INDEX IF NOT EXISTS idx_research_created ON research_cache(created_at)",
        "CREATE INDEX IF NOT EXISTS idx_research_project ON research_cache(project)",
        "CREATE INDEX IF NOT EXISTS idx_research_unembedded ON research_cache(id) WHERE embedding IS NULL",
        "CREATE VIRTUAL TABLE IF NOT EXISTS research_cache_fts USING fts5(query, content, tags, "
        "content='research_cache', content_rowid='id')",
        "CREATE TRIGGER IF NOT EXISTS research_ai AFTER INSERT ON research_cache BEGIN "
        "INSERT INTO research_cache_fts(rowid, query, content, tags) VALUES (new.id, new.query, new.content, new.tags); END",
        "CREATE TRIGGER IF NOT EXISTS research_ad AFTER DELETE ON research_cache BEGIN "
        "INSERT INTO research_cache_fts(research_cache_fts, rowid, query, content, tags) "
        "VALUES ('delete', old.id, old.query, old.content, old.tags); END",
        "CREATE TRIGGER IF NOT EXISTS research_au AFTER UPDATE ON research_cache BEGIN "
        "INSERT INTO research_cache_fts(research_cache_fts, rowid, query, content, tags) "
        "VALUES ('delete', old.id, old.query, old.content, old.tags); "
        "INSERT INTO research_cache_fts(rowid, query, content, tags) VALUES (new.id, new.query, new.content, new.tags); END",
        "CREATE TABLE IF NOT EXISTS research_embed_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    };
    for (const char* s : kStatements) BREK_TRY_VOID(conn.exec(s));
    return migrate_embed_input(conn);
}

Result<void> migrate_embed_input(sql::Connection& conn) {
    auto version = conn.query_int("SELECT value FROM research_embed_meta WHERE key = 'embed_input_version'");
    if (version && *version && **version >= kEmbedInputVersion) return {};
    const int cleared = BREK_TRY(conn.execute("UPDATE research_cache SET embedding = NULL WHERE embedding IS NOT NULL"));
    s_backlog.store(true, std::memory_order_release);
    BREK_TRY(conn.execute(
        "INSERT INTO research_embed_meta (key, value) VALUES ('embed_input_version', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        kEmbedInputVersion));
    log::info(kTarget, "research: embed input v{}, cleared {} embeddings for re-embed", kEmbedInputVersion, cleared);
    return {};
}

Result<ResearchEntry> row_without_embedding(const sql::Statement& row) {
    ResearchEntry e;
    e.id = row.int64(0);
    e.query = row.text(1);
    e.content = row.text(2);
    e.source = row.text(3);
    e.project = row.text_opt(4);
    e.tags = row.text_opt(5);
    e.created_at = row.real(6);
    return e;
}

Result<int64_t> save(const std::string& query, const std::string& content, const std::string& source,
                     const std::optional<std::string>& project, const std::optional<std::string>& tags) {
    const auto vector = BREK_TRY(embed::embed_text(embed_input(query, content)));
    const std::string blob = embedding_to_blob(vector);
    auto conn = BREK_TRY(open_conn());
    BREK_TRY(conn.execute(
        "INSERT INTO research_cache (query, content, source, project, tags, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        query, content, source, project, tags, as_blob(blob)));
    const int64_t id = conn.last_insert_rowid();
    if (auto rebuilt = rebuild_vector_index(conn); !rebuilt)
        log::warn(kTarget, "research: vector index rebuild after save failed: {}", rebuilt.error().message);
    return id;
}

Result<std::optional<ResearchEntry>> get_in(sql::Connection& conn, int64_t id) {
    auto stmt = BREK_TRY(conn.prepare(std::string("SELECT ") + kColumns + " FROM research_cache WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<ResearchEntry>{};
    return std::optional<ResearchEntry>(BREK_TRY(row_without_embedding(stmt)));
}

Result<std::optional<ResearchEntry>> get(int64_t id) {
    auto conn = BREK_TRY(open_conn());
    return get_in(conn, id);
}

Result<std::vector<ResearchEntry>> list(const std::optional<std::string>& project, int64_t limit) {
    auto conn = BREK_TRY(open_conn());
    if (project)
        return collect(conn,
                       std::string("SELECT ") + kColumns +
                           " FROM research_cache WHERE project = ?1 ORDER BY created_at DESC LIMIT ?2",
                       [&](sql::Statement& s) { return s.bind_all(*project, limit); });
    return collect(conn, std::string("SELECT ") + kColumns + " FROM research_cache ORDER BY created_at DESC LIMIT ?1",
                   [&](sql::Statement& s) { return s.bind(1, limit); });
}

Result<int64_t> count_embedded_rows(sql::Connection& conn, const std::optional<std::string>& project) {
    const auto n = project ? BREK_TRY(conn.query_int(
                                 "SELECT COUNT(*) FROM research_cache WHERE embedding IS NOT NULL AND project = ?1", *project))
                           // All rows less the unembedded ones: both counts come from indexes, not the blobs.
                           : BREK_TRY(conn.query_int(
                                 "SELECT (SELECT COUNT(*) FROM research_cache) - "
                                 "(SELECT COUNT(*) FROM research_cache WHERE embedding IS NULL)"));
    return n.value_or(0);
}

Result<std::string> stats() {
    auto conn = BREK_TRY(open_conn());
    const int64_t total = BREK_TRY(conn.query_int("SELECT COUNT(*) FROM research_cache")).value_or(0);
    const int64_t embedded = BREK_TRY(count_embedded_rows(conn, std::nullopt));
    json projects = json::array();
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT COALESCE(project, '(none)'), COUNT(*) FROM research_cache GROUP BY project ORDER BY COUNT(*) DESC"));
        for (;;) {
            auto row = stmt.step();
            if (!row || !*row) break;
            projects.push_back(json{{"count", stmt.int64(1)}, {"project", stmt.text(0)}});
        }
    }
    auto edge = [&](const char* sql_text) -> Result<json> {
        auto stmt = BREK_TRY(conn.prepare(sql_text));
        if (!BREK_TRY(stmt.step()) || stmt.is_null(0)) return json(nullptr);
        return json(stmt.real(0));
    };
    const json oldest = BREK_TRY(edge("SELECT MIN(created_at) FROM research_cache"));
    const json newest = BREK_TRY(edge("SELECT MAX(created_at) FROM research_cache"));
    const bool ready = embed::is_ready();
    json out{{"embedder",
              {{"effect", ready ? "search is semantic"
                                : "search falls back to FTS5 keywords; save stores the row without an embedding"},
               {"ready", ready},
               {"state", ready ? "up" : "down"}}},
             {"estimated_size_kb", total * 3},
             {"newest_timestamp", newest},
             {"oldest_timestamp", oldest},
             {"projects", projects},
             {"total_entries", total},
             {"vector_index", json::parse(vector_index_status_json().dump())},
             {"with_embeddings", embedded}};
    try {
        return out.dump(2);
    } catch (const std::exception&) {
        return std::string("{}");
    }
}

// ---- embeddings ------------------------------------------------------------------

Result<int64_t> embed_pending_with(sql::Connection& conn) {
    if (embed_migrate::hold()) return 0;
    const size_t batch = batch_size();
    struct Row {
        int64_t id;
        std::string query, content;
    };
    std::vector<Row> rows;
    {
        auto stmt = BREK_TRY(
            conn.prepare("SELECT id, query, content FROM research_cache WHERE embedding IS NULL ORDER BY id LIMIT ?1"));
        BREK_TRY_VOID(stmt.bind(1, int64_t(batch)));
        while (BREK_TRY(stmt.step())) rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2)});
    }
    if (rows.empty()) return 0;
    auto gate = embed::acquire_gate();
    int64_t written = 0;
    for (const auto& row : rows) {
        auto vector = embed::embed_text(embed_input(row.query, row.content));
        if (!vector) {
            log::warn(kTarget, "research: embed failed for id {}: {}", row.id, vector.error().message);
            continue;
        }
        BREK_TRY(conn.execute("UPDATE research_cache SET embedding = ?1 WHERE id = ?2",
                              as_blob(embedding_to_blob(*vector)), row.id));
        ++written;
    }
    if (written > 0) {
        if (auto rebuilt = rebuild_vector_index(conn); !rebuilt)
            log::warn(kTarget, "research: vector index rebuild after the pending pass failed: {}", rebuilt.error().message);
        log::info(kTarget, "research: embedded {} pending entries", written);
    }
    return written;
}

Result<int64_t> embed_pending() {
    if (!s_backlog.load(std::memory_order_acquire)) {
        std::lock_guard lock(s_backfill_mutex);
        if (s_last_pass && now_secs() - *s_last_pass < kThrottleSecs) return 0;
    }
    auto conn = BREK_TRY(open_conn());
    auto result = embed_pending_with(conn);
    {
        std::lock_guard lock(s_backfill_mutex);
        s_last_pass = now_secs();
    }
    if (result && size_t(*result) < batch_size()) s_backlog.store(false, std::memory_order_release);
    return result;
}

Result<void> rebuild_vector_index(sql::Connection& conn) {
    std::vector<int64_t> ids;
    std::vector<float> floats;
    auto stmt = BREK_TRY(conn.prepare("SELECT id, embedding FROM research_cache WHERE embedding IS NOT NULL ORDER BY id"));
    while (BREK_TRY(stmt.step())) {
        const int64_t id = stmt.int64(0);
        if (id < 0) continue;
        const auto v = vector_bytes::to_floats(stmt.blob(1));
        if (v.size() != kDim) continue;
        ids.push_back(id);
        floats.insert(floats.end(), v.begin(), v.end());
    }
    return vector_index::research_vectors().rebuild(ids, floats);
}

ordered_json vector_index_status_json() {
    const auto s = vector_index::research_vectors().status();
    ordered_json j;
    j["backend"] = s.backend;
    j["bit_width"] = s.bit_width;
    j["dim"] = s.dim;
    j["file_exists"] = s.file_exists;
    j["in_memory_entries"] = or_null(s.in_memory_entries);
    j["path"] = or_null(s.path);
    return j;
}

Result<int64_t> invalidate_for_model_change() {
    int cleared = 0;
    {
        auto guard = BREK_TRY(session_log::shared_rw());
        cleared = BREK_TRY(guard->execute("UPDATE research_cache SET embedding = NULL WHERE embedding IS NOT NULL"));
        BREK_TRY_VOID(vector_index::research_vectors().clear());
    }
    return cleared;
}

// ---- search ------------------------------------------------------------------------

std::optional<std::string> match_expression(const std::string& question) {
    std::string out;
    size_t words = 0;
    for (const auto& word : notes::unicode::alnum_runs(question)) {
        if (notes::unicode::encode(word).size() < 2) continue;  // one ASCII letter or digit says nothing
        out += (out.empty() ? "\"" : " OR \"") + notes::unicode::encode(notes::unicode::lower(word)) + "\"";
        if (++words == 32) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Result<std::vector<ResearchEntry>> search_keyword_in(const std::string& question, int64_t limit,
                                                     const std::optional<std::string>& project) {
    auto conn = BREK_TRY(open_conn());
    const auto expr = match_expression(question);
    if (!expr) return std::vector<ResearchEntry>{};
    std::string sql_text =
        "SELECT c.id, c.query, c.content, c.source, c.project, c.tags, c.created_at FROM research_cache c "
        "JOIN research_cache_fts f ON f.rowid = c.id WHERE research_cache_fts MATCH ?1";
    if (project) sql_text += " AND c.project = ?3";
    sql_text += " ORDER BY bm25(research_cache_fts, 5.0, 3.0, 1.0) LIMIT ?2";
    return collect(conn, sql_text, [&](sql::Statement& s) -> Result<void> {
        BREK_TRY_VOID(s.bind(1, *expr));
        BREK_TRY_VOID(s.bind(2, limit));
        if (project) BREK_TRY_VOID(s.bind(3, *project));
        return {};
    });
}

Result<std::vector<ResearchEntry>> search_keyword(const std::string& question, int64_t limit) {
    return search_keyword_in(question, limit, std::nullopt);
}

Result<std::vector<ResearchEntry>> search_exact(sql::Connection& conn, const std::vector<float>& question, int64_t limit,
                                                const std::optional<std::string>& project) {
    std::string sql_text =
        "SELECT id, query, content, source, project, tags, embedding, created_at FROM research_cache "
        "WHERE embedding IS NOT NULL";
    if (project) sql_text += " AND project = ?1";
    auto stmt = BREK_TRY(conn.prepare(sql_text));
    if (project) BREK_TRY_VOID(stmt.bind(1, *project));
    std::vector<ResearchEntry> rows;
    const size_t n = std::min(question.size(), kDim);
    while (BREK_TRY(stmt.step())) {
        const auto v = vector_bytes::to_floats(stmt.blob(6));
        if (v.size() != kDim) continue;
        float score = 0.0f;
        for (size_t i = 0; i < n; ++i) score += question[i] * v[i];
        ResearchEntry e{stmt.int64(0), stmt.text(1),     stmt.text(2), stmt.text(3),
                        stmt.text_opt(4), stmt.text_opt(5), stmt.real(7), score};
        rows.push_back(std::move(e));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return *a.score > *b.score; });
    if (limit >= 0 && rows.size() > size_t(limit)) rows.resize(size_t(limit));
    return rows;
}

std::vector<HintCandidate> hint_candidates(sql::Connection& conn) {
    std::vector<HintCandidate> out;
    auto stmt = conn.prepare("SELECT id, query, created_at, embedding FROM research_cache WHERE embedding IS NOT NULL");
    if (!stmt) return out;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto v = vector_bytes::to_floats(stmt->blob(3));
        if (v.size() != kDim) continue;
        out.push_back({stmt->int64(0), stmt->text(1), stmt->real(2), std::move(v)});
    }
    return out;
}

namespace {

// The index road; none when it cannot answer and the exact road must.
std::optional<std::vector<ResearchEntry>> index_road(sql::Connection& conn, const std::vector<float>& qv, int64_t limit,
                                                     const std::optional<std::string>& project) {
    auto& index = vector_index::research_vectors();
    auto count = count_embedded_rows(conn, std::nullopt);
    if (!count) return std::nullopt;
    if (auto loaded = index.ensure_loaded(uint64_t(*count)); !loaded) {
        log::info(kTarget, "research: rebuilding the vector index ({})", loaded.error().message);
        if (!rebuild_vector_index(conn)) return std::nullopt;
    }
    std::optional<std::vector<int64_t>> allowed;
    if (project) {
        auto stmt = conn.prepare("SELECT id FROM research_cache WHERE embedding IS NOT NULL AND project = ?1 ORDER BY id");
        if (!stmt || !stmt->bind(1, *project)) return std::nullopt;
        std::vector<int64_t> ids;
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            if (stmt->int64(0) >= 0) ids.push_back(stmt->int64(0));
        }
        if (ids.empty()) return std::vector<ResearchEntry>{};
        allowed = std::move(ids);
    }
    auto hits = index.search(qv, size_t(limit), allowed);
    if (!hits) return std::nullopt;
    auto load = conn.prepare(std::string("SELECT ") + kColumns + " FROM research_cache WHERE id = ?1");
    if (!load) return std::nullopt;
    std::vector<ResearchEntry> out;
    for (const auto& [id, score] : *hits) {
        load->reset();
        auto entry = [&]() -> Result<std::optional<ResearchEntry>> {
            BREK_TRY_VOID(load->bind(1, id));
            if (!BREK_TRY(load->step())) return std::optional<ResearchEntry>{};
            return std::optional<ResearchEntry>(BREK_TRY(row_without_embedding(*load)));
        }();
        if (!entry || !*entry) {
            log::warn(kTarget, "research: vector index hit {} has no row: {}", id,
                      entry ? std::string("no such entry") : entry.error().message);
            continue;
        }
        (*entry)->score = score;
        out.push_back(std::move(**entry));
    }
    return out;
}

}  // namespace

Result<std::vector<ResearchEntry>> search(const std::string& question, int64_t limit,
                                          const std::optional<std::string>& project) {
    auto conn = BREK_TRY(open_conn());
    if (auto pass = embed_pending_with(conn); !pass)
        log::warn(kTarget, "research: backfill during search failed: {}", pass.error().message);
    std::vector<float> qv;
    if (auto cached = cached_query(question)) {
        qv = std::move(*cached);
    } else {
        auto embedded = embed::embed_text(question);
        if (!embedded) {
            log::warn(kTarget, "research: search is using keywords only \u2014 {}", embedded.error().message);
            return search_keyword_in(question, limit, project);
        }
        qv = std::move(*embedded);
        remember_query(question, qv);
    }
    std::vector<ResearchEntry> result;
    if (limit > 0) {
        auto road = index_road(conn, qv, limit, project);
        if (!road) return search_exact(conn, qv, limit, project);
        result = std::move(*road);
    }
    if (result.empty()) {
        if (auto n = count_embedded_rows(conn, project); n && *n > 0 && limit > 0)
            return search_exact(conn, qv, limit, project);
    }
    if (const char* cmp = std::getenv("BREK_RESEARCH_COMPARE_EXACT"); cmp && std::string_view(cmp) == "1") {
        if (auto exact = search_exact(conn, qv, limit, project); exact && !exact->empty()) {
            size_t overlap = 0;
            for (const auto& e : *exact)
                for (const auto& r : result) overlap += r.id == e.id;
            log::info(kTarget, "research: index vs exact road at limit {}: {} shared of {} exact results", limit,
                      overlap, exact->size());
        }
    }
    return result;
}

}  // namespace brek::research
