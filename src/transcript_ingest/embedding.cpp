// Every central-stream turn gets its embedding in the background: forward in
// the order turns were stored, and now and then a look back for older turns
// that were skipped (embedding removed, or the engine failed for them).

#include "transcript_ingest/sweep.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace brek::transcript_ingest {
namespace {

constexpr std::string_view kTarget = "brek_core::transcript_ingest";
constexpr size_t kMaxTextBytes = 2000;
constexpr int64_t kBackfillWindow = 2000;
constexpr uint64_t kBackfillEvery = 15;

std::atomic<int64_t> s_forward{-1};
std::atomic<int64_t> s_ceiling{-1};
std::atomic<uint64_t> s_tick{0};

// At most 2000 bytes, never ending inside a character.
std::string cut_bytes(const std::string& text) {
    if (text.size() <= kMaxTextBytes) return text;
    size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// The machine-load reading the holds use (tests replace it); the rule is the load layer's.
bool machine_busy() {
    const auto s = embed_migrate::machine_state();
    return (s.load_1m && *s.load_1m > double(s.cores)) || s.pressure != machine_load::Pressure::Normal;
}

std::vector<std::pair<int64_t, std::string>> select_batch(sql::Connection& conn, std::string_view sql, auto... args) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->bind_all(args...)) return out;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        out.emplace_back(stmt->int64(0), stmt->text(1));
    }
    return out;
}

}  // namespace

void embed_pending_turns() {
    if (embed_migrate::hold()) return;
    const int64_t limit = machine_busy() ? 10 : 100;
    const uint64_t tick = s_tick.fetch_add(1);
    std::vector<std::pair<int64_t, std::string>> batch;
    {
        auto ro = session_log::shared_ro();
        if (!ro) return;
        if (s_forward.load() < 0) {
            const int64_t top =
                ro->query_int("SELECT COALESCE(MAX(turn_id), 0) FROM cs_turn_embeddings").value_or(std::nullopt).value_or(0);
            s_forward = top;
            s_ceiling = top;
        }
        batch = select_batch(*ro,
                             "SELECT t.id, t.content FROM cs_turns t LEFT JOIN cs_turn_embeddings e ON e.turn_id = t.id "
                             "WHERE t.id > ?1 AND e.turn_id IS NULL ORDER BY t.id ASC LIMIT ?2",
                             s_forward.load(), limit);
        const int64_t ceiling = s_ceiling.load();
        if (batch.empty() && tick % kBackfillEvery == 0 && ceiling >= 1) {
            const int64_t low = ceiling < kBackfillWindow ? 0 : ceiling - kBackfillWindow;
            batch = select_batch(*ro,
                                 "SELECT t.id, t.content FROM cs_turns t LEFT JOIN cs_turn_embeddings e ON e.turn_id = "
                                 "t.id WHERE t.id > ?1 AND t.id <= ?2 AND e.turn_id IS NULL ORDER BY t.id DESC LIMIT ?3",
                                 low, ceiling, limit);
            if (batch.empty()) s_ceiling = low;
        }
    }
    if (batch.empty()) return;
    int64_t top = 0;
    for (const auto& [id, _] : batch) top = std::max(top, id);
    const auto gate = embed::acquire_gate();
    size_t count = 0;
    for (const auto& [id, content] : batch) {
        auto vector = embed::embed_text(cut_bytes(content));
        if (!vector) {
            log::warn(kTarget, "transcript_ingest: embed turn {} failed: {}", id, vector.error().message);
            continue;
        }
        auto rw = session_log::shared_rw();
        if (!rw) continue;
        const std::string bytes = vector_bytes::from_floats(*vector);
        const sql::Blob blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
        (void)rw->conn().execute("INSERT OR IGNORE INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES (?1, ?2, ?3, ?4)",
                          id, embed::kModelId, static_cast<int64_t>(vector->size()), blob);
        ++count;
    }
    if (count > 0) log::info(kTarget, "transcript_ingest: embedded {} cs_turns", count);
    if (count == batch.size()) {
        int64_t cur = s_forward.load();
        while (cur < top && !s_forward.compare_exchange_weak(cur, top)) {
        }
    }
}

namespace detail {
void reset_embedding() {
    s_forward = -1;
    s_ceiling = -1;
    s_tick = 0;
}
uint64_t embed_tick() { return s_tick.load(); }
}  // namespace detail

}  // namespace brek::transcript_ingest
