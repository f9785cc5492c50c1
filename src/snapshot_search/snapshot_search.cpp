#include "snapshot_search/snapshot_search.h"

#include "base/log.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "machine_load/machine_load.h"
#include "session_log/db.h"
#include "session_snapshot/schema.h"
#include "vector_bytes/vector_bytes.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

namespace brek::snapshot_search {
namespace {

constexpr std::string_view kTarget = "brek_core::session_snapshot";

// The stored vector of a row, read in place: only 256-float embeddings count.
// A search reads 100,000 of them, so no copy is made before one is admitted.
std::optional<std::span<const uint8_t>> stored_vector(const sql::Statement& row, int col) {
    const int bytes = sqlite3_column_bytes(row.raw(), col);
    const void* data = sqlite3_column_blob(row.raw(), col);
    if (!data || bytes != static_cast<int>(kDim * sizeof(float))) return std::nullopt;
    return std::span(static_cast<const uint8_t*>(data), static_cast<size_t>(bytes));
}

// Eight running sums keep the adds independent, so the compiler can use the
// vector unit without reordering a single chain of float additions.
float dot(const float* a, const float* b, size_t n) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
    float sum = 0;
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float lane : lanes) sum += lane;
    return sum;
}

float similarity(const std::vector<float>& query, std::span<const uint8_t> stored) {
    float values[kDim];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(values, stored.data(), sizeof values);
    } else {
        for (size_t i = 0; i < kDim; ++i) {
            const uint8_t* p = stored.data() + i * 4;
            values[i] = std::bit_cast<float>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                             uint32_t(p[3]) << 24);
        }
    }
    return dot(query.data(), values, std::min(query.size(), kDim));
}

float similarity(const std::vector<float>& query, const std::vector<float>& stored) {
    return dot(query.data(), stored.data(), std::min(query.size(), stored.size()));
}

// A loaded machine embeds in small batches so capture and the user keep the CPU.
bool machine_busy() {
    const auto state = machine_load::MachineState::now();
    if (state.pressure != machine_load::Pressure::Normal) return true;
    return state.load_1m && *state.load_1m >= static_cast<double>(state.cores);
}

std::string_view cut_to_boundary(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

CandidatePool::CandidatePool(size_t limit) : m_capacity(std::clamp<size_t>(limit * 10, 64, 512)) {}

std::optional<size_t> CandidatePool::lowest() const {
    std::optional<size_t> at;
    for (size_t i = 0; i < m_items.size(); ++i) {
        const float s = m_items[i].first.score;
        if (std::isnan(s)) continue;
        if (!at || s < m_items[*at].first.score) at = i;
    }
    return at;
}

bool CandidatePool::admits(float score) const {
    if (!full()) return true;
    return !m_floor || score > *m_floor;
}

void CandidatePool::push(SnapshotResult result, std::vector<float> embedding) {
    if (!full()) {
        m_items.emplace_back(std::move(result), std::move(embedding));
    } else {
        if (!admits(result.score)) return;
        m_items.emplace_back(std::move(result), std::move(embedding));
        const auto at = lowest();
        if (at && *at != m_items.size() - 1) m_items[*at] = std::move(m_items.back());
        m_items.pop_back();
    }
    if (full()) {
        const auto at = lowest();
        m_floor = at ? std::optional<float>(m_items[*at].first.score) : std::nullopt;
    }
}

Result<int64_t> embed_pending() {
    if (embed_migrate::hold()) return 0;
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        auto conn = BREK_TRY(session_log::shared_ro());
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, content FROM session_snapshots WHERE embedding IS NULL ORDER BY (kind='user_query') DESC, id "
            "LIMIT ?1"));
        BREK_TRY_VOID(stmt.bind_all(int64_t{machine_busy() ? 20 : 200}));
        while (BREK_TRY(stmt.step())) rows.emplace_back(stmt.int64(0), stmt.text(1));
    }
    if (rows.empty()) return 0;
    int64_t count = 0;
    {
        auto gate = embed::acquire_gate();
        for (const auto& [id, content] : rows) {
            auto vector = embed::embed_text(std::string(cut_to_boundary(content, kEmbedCut)));
            if (!vector) {
                log::warn(kTarget, "snapshot: embed failed for id {}: {}", id, vector.error().message);
                continue;
            }
            const std::string blob = vector_bytes::from_floats(*vector);
            auto rw = BREK_TRY(session_log::shared_rw());
            BREK_TRY(rw->execute("UPDATE session_snapshots SET embedding = ?1 WHERE id = ?2",
                                 sql::Blob{{reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}}, id));
            ++count;
        }
    }
    if (count > 0) log::info(kTarget, "snapshot: embedded {} chunks", count);
    return count;
}

Result<int64_t> invalidate_for_model_change() {
    auto rw = BREK_TRY(session_log::shared_rw());
    return BREK_TRY(rw->execute("UPDATE session_snapshots SET embedding = NULL WHERE embedding IS NOT NULL"));
}

Result<void> collect_cs_search_hits(sql::Connection& conn, const std::vector<float>& query,
                                    const std::optional<std::string>& project, CandidatePool& pool) {
    std::string sql =
        "SELECT t.id, a.tmux_name, a.machine_id, pr.name, e.embedding, t.started_at, t.role FROM (SELECT id FROM "
        "cs_turns ORDER BY id DESC LIMIT ?1) recent JOIN cs_turns t ON t.id = recent.id JOIN cs_turn_embeddings e ON "
        "e.turn_id = t.id AND e.model = 'tembra_fp16_256' JOIN cs_agent_sessions a ON a.id = t.session_id LEFT JOIN "
        "cs_projects pr ON pr.id = a.project_id";
    if (project) sql += " WHERE pr.name = ?2";
    auto stmt = BREK_TRY(conn.prepare(sql));
    BREK_TRY_VOID(stmt.bind(1, kRecentTurns));
    if (project) BREK_TRY_VOID(stmt.bind(2, *project));
    while (BREK_TRY(stmt.step())) {
        const auto stored = stored_vector(stmt, 4);
        if (!stored) continue;
        const std::string role = stmt.text(6);
        const float score = similarity(query, *stored) * (role == "human" ? 2.0f : 1.0f);
        if (!pool.admits(score)) continue;
        pool.push({stmt.int64(0), "cs", stmt.text(1), stmt.text(2), stmt.text_opt(3), role, stmt.real(5), score, {}},
                  vector_bytes::to_floats(*stored));
    }
    return {};
}

std::vector<SnapshotResult> collapse_near_duplicates(CandidatePool& pool, size_t limit) {
    auto& items = pool.items();
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first.score > b.first.score; });
    std::vector<SnapshotResult> out;
    std::vector<const std::vector<float>*> accepted;
    for (auto& [result, embedding] : items) {
        const bool near = std::any_of(accepted.begin(), accepted.end(), [&](const std::vector<float>* other) {
            return similarity(embedding, *other) >= kNearDuplicate;
        });
        if (near) continue;
        accepted.push_back(&embedding);
        out.push_back(result);
        if (out.size() >= limit) break;
    }
    return out;
}

void hydrate_content(sql::Connection& conn, std::vector<SnapshotResult>& results) {
    for (auto& r : results) {
        auto text = conn.query_text(r.source == "cs" ? "SELECT content FROM cs_turns WHERE id = ?1"
                                                     : "SELECT content FROM session_snapshots WHERE id = ?1",
                                    r.id);
        if (text && *text) r.content = **text;
    }
}

Result<std::vector<SnapshotResult>> search(const std::string& query, size_t limit,
                                           const std::optional<std::string>& project) {
    const auto q = BREK_TRY(embed::embed_text(query));
    auto conn = BREK_TRY(session_log::shared_ro());
    BREK_TRY_VOID(session_snapshot::create_table(conn));
    const bool stream_on = central_stream::enabled();
    // A session whose turns are in the central stream is searched through its
    // turns only. The sessions with turns are few, so they are read once here
    // rather than tested again for every snapshot row.
    std::set<std::pair<std::string, std::string>> streamed;
    if (stream_on) {
        auto stmt =
            BREK_TRY(conn.prepare("SELECT DISTINCT a.tmux_name, a.machine_id FROM cs_agent_sessions a WHERE "
                                  "EXISTS (SELECT 1 FROM cs_turns t WHERE t.session_id = a.id)"));
        while (BREK_TRY(stmt.step())) streamed.emplace(stmt.text(0), stmt.text(1));
    }
    std::string sql =
        "SELECT s.id, s.tmux_session_name, s.machine_id, p.project_name, s.embedding, s.captured_at, s.kind FROM "
        "session_snapshots s LEFT JOIN projects p ON p.id = s.project_id WHERE s.embedding IS NOT NULL";
    if (project) sql += " AND p.project_name = ?1";
    CandidatePool pool(limit);
    {
        auto stmt = BREK_TRY(conn.prepare(sql));
        if (project) BREK_TRY_VOID(stmt.bind(1, *project));
        while (BREK_TRY(stmt.step())) {
            const auto stored = stored_vector(stmt, 4);
            if (!stored) continue;
            const bool user_query = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), 6))
                                                         ?: "") == "user_query";
            const float score = similarity(q, *stored) * (user_query ? 2.0f : 1.0f);
            if (!pool.admits(score)) continue;
            std::string name = stmt.text(1), machine = stmt.text(2);
            if (!streamed.empty() && streamed.contains({name, machine})) continue;
            pool.push({stmt.int64(0),
                       "snapshot",
                       std::move(name),
                       std::move(machine),
                       stmt.text_opt(3),
                       stmt.text(6),
                       stmt.real(5),
                       score,
                       {}},
                      vector_bytes::to_floats(*stored));
        }
    }
    if (stream_on) BREK_TRY_VOID(collect_cs_search_hits(conn, q, project, pool));
    auto results = collapse_near_duplicates(pool, std::max<size_t>(limit, 1));
    hydrate_content(conn, results);
    return results;
}

}  // namespace brek::snapshot_search
