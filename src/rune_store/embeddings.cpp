#include "rune_store/rune_store.h"

#include "base/log.h"

#include <cstring>
#include <span>

namespace brek::rune {
namespace {

constexpr size_t kDim = 256;
constexpr size_t kBlobBytes = kDim * 4;

Result<void> write_embedding(sql::Statement& stmt, int64_t id, const std::vector<float>& values) {
    const std::string blob = floats_to_blob(values);
    stmt.reset();
    BREK_TRY_VOID(stmt.bind(1, sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}));
    BREK_TRY_VOID(stmt.bind(2, id));
    return stmt.run();
}

// Appends a well-formed blob's 256 values to `out`.
void append_floats(const std::vector<uint8_t>& blob, std::vector<float>& out) {
    const auto more = detail::blob_to_floats(blob);
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

Result<std::vector<PendingRow>> RuneStore::pending(uint32_t limit) const {
    auto c = BREK_TRY(conn());
    auto stmt =
        BREK_TRY(c.prepare("SELECT id, project, name, natural_name, doc FROM symbols "
                           "WHERE embedding IS NULL AND embed_attempts < 3 ORDER BY id LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, static_cast<int64_t>(limit)));
    std::vector<PendingRow> out;
    while (BREK_TRY(stmt.step()))
        out.push_back(PendingRow{stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
    return out;
}

Result<uint64_t> RuneStore::pending_count() const {
    auto c = BREK_TRY(conn());
    return static_cast<uint64_t>(
        BREK_TRY(c.query_int("SELECT COUNT(*) FROM symbols WHERE embedding IS NULL AND embed_attempts < 3"))
            .value_or(0));
}

Result<void> RuneStore::bump_attempt(int64_t id) const {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("UPDATE symbols SET embed_attempts = embed_attempts + 1 WHERE id = ?1", id));
    return {};
}

Result<void> RuneStore::set_embedding(int64_t id, const std::vector<float>& values) const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare("UPDATE symbols SET embedding = ?1 WHERE id = ?2"));
    return write_embedding(stmt, id, values);
}

Result<void> RuneStore::set_embeddings(const std::vector<std::pair<int64_t, std::vector<float>>>& rows) const {
    auto c = BREK_TRY(conn());
    auto tx = BREK_TRY(sql::Transaction::deferred(c));
    auto stmt = BREK_TRY(c.prepare("UPDATE symbols SET embedding = ?1 WHERE id = ?2"));
    for (const auto& [id, values] : rows) BREK_TRY_VOID(write_embedding(stmt, id, values));
    return tx.commit();
}

Result<uint64_t> RuneStore::embedded_count() const {
    return BREK_TRY(counts()).second;
}

Result<uint64_t> RuneStore::for_each_embedded_chunk(uint32_t chunk, const ChunkCallback& callback) const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare("SELECT id, embedding FROM symbols WHERE embedding IS NOT NULL ORDER BY id"));
    std::vector<int64_t> ids;
    std::vector<float> floats;
    ids.reserve(chunk);
    floats.reserve(size_t(chunk) * kDim);
    uint64_t skipped = 0;
    auto deliver = [&]() -> Result<void> {
        if (auto r = callback(ids, floats); !r) return fail(r.error().message);
        ids.clear();
        floats.clear();
        return {};
    };
    while (BREK_TRY(stmt.step())) {
        const auto blob = stmt.blob(1);
        if (blob.size() != kBlobBytes) {
            ++skipped;
            continue;
        }
        ids.push_back(stmt.int64(0));
        append_floats(blob, floats);
        if (ids.size() >= chunk) BREK_TRY_VOID(deliver());
    }
    if (!ids.empty()) BREK_TRY_VOID(deliver());
    return skipped;
}

Result<std::vector<std::tuple<int64_t, Symbol, std::vector<float>>>> RuneStore::load_embedded_rows() const {
    auto c = BREK_TRY(conn());
    auto stmt =
        BREK_TRY(c.prepare("SELECT id, project, file, name, natural_name, doc, body, line, embedding FROM symbols "
                           "WHERE embedding IS NOT NULL ORDER BY id"));
    std::vector<std::tuple<int64_t, Symbol, std::vector<float>>> out;
    uint64_t skipped = 0;
    while (BREK_TRY(stmt.step())) {
        auto vec = detail::blob_to_floats(stmt.blob(8));
        if (vec.size() != kDim) {
            ++skipped;
            continue;
        }
        Symbol s{stmt.text(3), stmt.text(4), stmt.text(2), static_cast<uint32_t>(stmt.int64(7)),
                 stmt.text(1), stmt.text(5), stmt.text(6)};
        out.emplace_back(stmt.int64(0), std::move(s), std::move(vec));
    }
    if (skipped > 0)
        log::warn("brek_core::rune_store",
                  "rune_store: skipped {} symbol(s) with malformed embedding (expected {} dims)", skipped, kDim);
    return out;
}

Result<std::unordered_map<std::string, std::vector<float>>> RuneStore::file_embeddings_by_hash(
    const std::string& project, const std::string& file) const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(
        c.prepare("SELECT hash, embedding FROM symbols WHERE project = ?1 AND file = ?2 AND embedding IS NOT NULL"));
    BREK_TRY_VOID(stmt.bind_all(project, file));
    std::unordered_map<std::string, std::vector<float>> out;
    while (BREK_TRY(stmt.step())) out[stmt.text(0)] = detail::blob_to_floats(stmt.blob(1));
    return out;
}

Result<std::pair<std::vector<int64_t>, std::vector<float>>> RuneStore::embedded_vectors_for_file(
    const std::string& project, const std::string& file) const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(
        c.prepare("SELECT id, embedding FROM symbols WHERE project = ?1 AND file = ?2 AND embedding IS NOT NULL"));
    BREK_TRY_VOID(stmt.bind_all(project, file));
    std::pair<std::vector<int64_t>, std::vector<float>> out;
    while (BREK_TRY(stmt.step())) {
        const auto blob = stmt.blob(1);
        if (blob.size() != kBlobBytes) continue;
        out.first.push_back(stmt.int64(0));
        append_floats(blob, out.second);
    }
    return out;
}

Result<uint64_t> RuneStore::clear_embeddings_chunk(uint32_t limit) const {
    auto c = BREK_TRY(conn());
    return static_cast<uint64_t>(
        BREK_TRY(c.execute("UPDATE symbols SET embedding = NULL, embed_attempts = 0 WHERE id IN ("
                           " SELECT id FROM symbols WHERE embedding IS NOT NULL OR embed_attempts > 0 LIMIT ?1)",
                           static_cast<int64_t>(limit))));
}

}  // namespace brek::rune
