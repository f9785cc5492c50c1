#include "notes/notes.h"

#include "note_assets/note_assets.h"
#include "notes/unicode.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <system_error>

namespace brek::notes {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  vec BLOB,
  vec_model TEXT
);
CREATE INDEX IF NOT EXISTS notes_updated ON notes(updated_at);
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(id UNINDEXED, title, body, tokenize = 'porter unicode61');
CREATE TABLE IF NOT EXISTS chunks (
  note_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  text TEXT NOT NULL,
  hash TEXT NOT NULL,
  vec BLOB,
  vec_model TEXT,
  PRIMARY KEY (note_id, n)
);
CREATE INDEX IF NOT EXISTS chunks_pending ON chunks(vec_model);
CREATE TABLE IF NOT EXISTS pictures (
  note_id TEXT NOT NULL,
  path TEXT NOT NULL,
  vec BLOB,
  vec_model TEXT,
  tried_at INTEGER,
  PRIMARY KEY (note_id, path)
);
)sql";

constexpr float kEpsilon = 1.1920929e-7f;

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U';'; }
bool is_mark(char32_t c) { return c == U' ' || c == U'#' || c == U'*' || c == U'-' || c == U'>'; }

std::vector<std::u32string_view> pieces_of(std::u32string_view text) {
    std::vector<std::u32string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'\n') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (is_sentence_mark(c) && (i + 1 == text.size() || unicode::is_space(text[i + 1]))) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace

Result<sql::Connection> open_index(const Folder& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("notes folder: {}", ec.message()));
    auto conn = sql::Connection::open((folder / "index.db").string(), sql::OpenMode::ReadWriteCreate);
    if (!conn) return fail(fmt::format("notes index: {}", conn.error().message));
    BREK_TRY_VOID(conn->set_busy_timeout(3000));
    if (auto schema = conn->exec(kSchema); !schema) return fail(fmt::format("notes schema: {}", schema.error().message));
    return std::move(*conn);
}

std::vector<std::string> chunks_of(std::string_view text) {
    std::vector<std::string> out;
    const std::string title = title_of(text);
    out.push_back(title);
    const std::u32string title32 = unicode::decode(title);
    const std::u32string all = unicode::decode(text);
    bool title_skipped = false;
    for (auto raw : pieces_of(all)) {
        if (note_assets::is_image_line(unicode::encode(raw))) continue;
        auto piece = unicode::trim(raw);
        while (!piece.empty() && is_mark(piece.front())) piece.remove_prefix(1);
        piece = unicode::trim(piece);
        if (!title_skipped && piece == title32) {
            title_skipped = true;
            continue;
        }
        bool any = false;
        for (char32_t c : piece) any = any || unicode::is_alnum(c);
        if (piece.size() < 2 || !any) continue;
        if (piece.size() <= 600) {
            out.push_back(unicode::encode(piece));
            continue;
        }
        std::u32string chunk;
        for (size_t i = 0; i < piece.size();) {
            while (i < piece.size() && unicode::is_space(piece[i])) ++i;
            size_t j = i;
            while (j < piece.size() && !unicode::is_space(piece[j])) ++j;
            if (j == i) break;
            const auto word = piece.substr(i, j - i);
            if (chunk.empty()) {
                chunk = word;
            } else if (chunk.size() + word.size() < 600) {
                chunk += U' ';
                chunk += word;
            } else {
                out.push_back(unicode::encode(chunk));
                chunk = word;
            }
            i = j;
        }
        if (!chunk.empty()) out.push_back(unicode::encode(chunk));
    }
    return out;
}

std::vector<float> from_blob(std::span<const uint8_t> bytes) { return vector_bytes::to_floats(bytes); }

std::string to_blob(std::span<const float> values) { return vector_bytes::from_floats(values); }

std::optional<std::vector<float>> normalised_mean(const std::vector<std::vector<float>>& vectors) {
    if (vectors.empty() || vectors.front().empty()) return std::nullopt;
    std::vector<float> sum(vectors.front().size(), 0.0f);
    for (const auto& v : vectors) {
        if (v.size() != sum.size()) return std::nullopt;
        for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
    }
    float norm = 0.0f;
    for (float x : sum) norm += x * x;
    norm = std::sqrt(norm);
    if (!(norm > kEpsilon)) return std::nullopt;
    for (auto& x : sum) x /= norm;
    return sum;
}

Result<int64_t> index_text(sql::Connection& conn, std::string_view id, std::string_view text, int64_t created_at,
                           int64_t updated_at) {
    const std::string title = title_of(text);
    const std::string hash = content_hash(text);
    int64_t pending = 0;
    {
        auto tx = BREK_TRY(sql::Transaction::deferred(conn));
        std::map<std::string, std::pair<std::vector<uint8_t>, std::string>> kept;
        {
            auto stmt = BREK_TRY(conn.prepare("SELECT hash, vec, vec_model FROM chunks WHERE note_id = ?1 AND vec IS NOT NULL"));
            BREK_TRY_VOID(stmt.bind(1, id));
            while (BREK_TRY(stmt.step())) kept[stmt.text(0)] = {stmt.blob(1), stmt.text(2)};
        }
        BREK_TRY(conn.execute("DELETE FROM chunks WHERE note_id = ?1", id));
        auto insert = BREK_TRY(conn.prepare("INSERT INTO chunks (note_id, n, text, hash, vec, vec_model) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        const auto chunks = chunks_of(text);
        for (size_t n = 0; n < chunks.size(); ++n) {
            const std::string chunk_hash = content_hash(chunks[n]);
            insert.reset();
            BREK_TRY_VOID(insert.bind_all(id, int64_t(n), chunks[n], chunk_hash));
            const auto found = kept.find(chunk_hash);
            if (found != kept.end() && found->second.second == kTextTag) {
                BREK_TRY_VOID(insert.bind(5, sql::Blob{found->second.first}));
                BREK_TRY_VOID(insert.bind(6, kTextTag));
            } else {
                BREK_TRY_VOID(insert.bind(5, sql::Null{}));
                BREK_TRY_VOID(insert.bind(6, sql::Null{}));
                ++pending;
            }
            BREK_TRY_VOID(insert.run());
        }
        BREK_TRY(conn.execute(
            "INSERT INTO notes (id, title, body, hash, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(id) DO UPDATE SET title = excluded.title, body = excluded.body, hash = excluded.hash, "
            "updated_at = excluded.updated_at, "
            "vec = CASE WHEN ?7 > 0 THEN NULL ELSE notes.vec END, "
            "vec_model = CASE WHEN ?7 > 0 THEN NULL ELSE notes.vec_model END",
            id, title, std::string(text), hash, created_at, updated_at, pending));
        BREK_TRY(conn.execute("DELETE FROM notes_fts WHERE id = ?1", id));
        BREK_TRY(conn.execute("INSERT INTO notes_fts (id, title, body) VALUES (?1, ?2, ?3)", id, title, std::string(text)));
        BREK_TRY_VOID(sync_pictures(conn, id, text));
        BREK_TRY_VOID(tx.commit());
    }
    if (pending == 0) BREK_TRY_VOID(refresh_note_vec(conn, id));
    return pending;
}

Result<void> refresh_note_vec(sql::Connection& conn, std::string_view id) {
    std::vector<std::vector<float>> vectors;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT vec, vec_model FROM chunks WHERE note_id = ?1 ORDER BY n"));
        BREK_TRY_VOID(stmt.bind(1, id));
        for (;;) {
            auto row = stmt.step();
            if (!row) break;
            if (!*row) break;
            if (stmt.is_null(0) || stmt.text(1) != kTextTag) return {};
            const auto blob = stmt.blob(0);
            vectors.push_back(from_blob(blob));
        }
    }
    const auto mean = normalised_mean(vectors);
    if (!mean) return {};
    const std::string blob = to_blob(*mean);
    BREK_TRY(conn.execute("UPDATE notes SET vec = ?1, vec_model = ?2 WHERE id = ?3",
                          sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, kTextTag, id));
    return {};
}

}  // namespace brek::notes
