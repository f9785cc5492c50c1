#include "web_vectors/web_vectors.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "digest.h"
#include "embed/embed.h"
#include "embed/private_file.h"
#include "vector_bytes/vector_bytes.h"

#include <cstring>

namespace brek::web_vectors {
namespace {

constexpr const char* kTarget = "brek_core::web_vectors";
constexpr size_t kChunk = 500;

}  // namespace

std::optional<std::filesystem::path> db_path() {
    if (auto v = env::value("BREK_WEB_VECTORS_DB")) return std::filesystem::path(*v);
    if (!env::value("HOME") && !env::value("XDG_DATA_HOME")) return std::nullopt;
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    return *dir / "web-agent" / "vectors.db";
}

Result<sql::Connection> open(const std::filesystem::path& path) {
    BREK_TRY_VOID(embed::prepare_private_file(path));
    auto conn = BREK_TRY(sql::Connection::open(path.string(), sql::OpenMode::ReadWriteCreate));
    BREK_TRY_VOID(conn.set_busy_timeout(2000));
    BREK_TRY_VOID(
        conn.exec("PRAGMA journal_mode = WAL;"
                  "CREATE TABLE IF NOT EXISTS web_vectors ("
                  " vec_id TEXT PRIMARY KEY, model TEXT NOT NULL, dim INTEGER NOT NULL,"
                  " text TEXT NOT NULL, embedding BLOB NOT NULL, at REAL NOT NULL)"));
    return conn;
}

std::string vec_id(const std::string& text) {
    const auto d = digest::sha256(std::string(embed::kModelId) + "\n" + text);
    return digest::hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

std::unordered_map<std::string, std::vector<float>> load(const std::vector<std::string>& texts) {
    std::unordered_map<std::string, std::vector<float>> out;
    const auto path = db_path();
    std::error_code ec;
    if (!path || texts.empty() || !std::filesystem::exists(*path, ec)) return out;
    auto run = [&]() -> Result<void> {
        auto conn = BREK_TRY(open(*path));
        for (size_t start = 0; start < texts.size(); start += kChunk) {
            const size_t end = std::min(texts.size(), start + kChunk);
            std::string sql = "SELECT text, embedding FROM web_vectors WHERE model = ? AND dim = ? AND vec_id IN (";
            for (size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
            sql += ")";
            auto stmt = BREK_TRY(conn.prepare(sql));
            BREK_TRY_VOID(stmt.bind(1, embed::kModelId));
            BREK_TRY_VOID(stmt.bind(2, static_cast<int64_t>(embed::kDim)));
            for (size_t i = start; i < end; ++i) BREK_TRY_VOID(stmt.bind(int(i - start) + 3, vec_id(texts[i])));
            while (BREK_TRY(stmt.step())) out[stmt.text(0)] = vector_bytes::to_floats(stmt.blob(1));
        }
        return {};
    };
    if (auto r = run(); !r) log::warn(kTarget, "web_vectors: not read: {}", r.error().message);
    return out;
}

void store(const std::vector<std::pair<std::string, std::vector<float>>>& pairs) {
    const auto path = db_path();
    if (pairs.empty() || !path) return;
    auto run = [&]() -> Result<void> {
        auto conn = BREK_TRY(open(*path));
        auto tx = BREK_TRY(sql::Transaction::deferred(conn));
        auto stmt =
            BREK_TRY(conn.prepare("INSERT OR IGNORE INTO web_vectors (vec_id, model, dim, text, embedding, at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'))"));
        for (const auto& [text, vec] : pairs) {
            const std::string bytes = vector_bytes::from_floats(vec);
            stmt.reset();
            BREK_TRY_VOID(stmt.bind(1, vec_id(text)));
            BREK_TRY_VOID(stmt.bind(2, embed::kModelId));
            BREK_TRY_VOID(stmt.bind(3, static_cast<int64_t>(vec.size())));
            BREK_TRY_VOID(stmt.bind(4, text));
            BREK_TRY_VOID(
                stmt.bind(5, sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())}));
            BREK_TRY_VOID(stmt.run());
        }
        return tx.commit();
    };
    if (auto r = run(); !r) log::warn(kTarget, "web_vectors: not stored: {}", r.error().message);
}

}  // namespace brek::web_vectors
