#include "embed_migrate/migrate.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune_store/vectors.h"
#include "session_db/session_db.h"
#include "vector_bytes/vector_bytes.h"

#include <atomic>
#include <limits>
#include <set>
#include <span>
#include <thread>

namespace brek::embed_migrate {
namespace {

constexpr const char* kTarget = "brek_core::embed";
constexpr size_t kDim = 256;
constexpr size_t kBatchRows = 64;
constexpr size_t kRequestTexts = 32;
constexpr double kRequestCost = 400.0;
constexpr size_t kTurnBytes = 2000;

std::atomic<bool> g_started{false};

constexpr const char* kMarksTable =
    "CREATE TABLE IF NOT EXISTS embed_model_marks (\n            store  TEXT PRIMARY KEY,\n            model  TEXT NOT "
    "NULL,\n            state  TEXT NOT NULL,\n            cursor INTEGER,\n            at     REAL NOT NULL\n        )";

double cost(size_t tokens) {
    if (tokens <= 64) return 6.75;
    if (tokens <= 128) return 9.6;
    if (tokens <= 256) return 23.4;
    return 54.0;
}

size_t token_count(const std::string& text) {
    auto t = embed::tokenize(text);
    return t ? t->ids.size() : 512;
}

sql::Blob blob_of(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

Result<void> invalidate(sql::Connection& c, std::string_view store, Invalidate& hook) {
    const auto mark = BREK_TRY(read_mark(c, store));
    if (mark && mark->model == kModel && mark->state == "done") return {};
    pace_bulk({});
    uint64_t n = 0;
    if (auto f = hook.get()) n = BREK_TRY((*f)());
    BREK_TRY_VOID(set_mark(c, store, "done"));
    log::info(kTarget, "embed: {}: {} old vectors cleared; its backfill re-embeds them", store, n);
    return {};
}

Result<uint64_t> backfill_memory(sql::Connection& c) {
    std::set<int64_t> skipped;
    uint64_t count = 0;
    std::chrono::steady_clock::duration last{};
    for (;;) {
        std::vector<std::pair<int64_t, std::string>> rows;
        {
            auto stmt = BREK_TRY(c.prepare(
                "SELECT id, title, body FROM cs_project_memory WHERE embedding IS NULL ORDER BY id LIMIT ?1"));
            BREK_TRY_VOID(stmt.bind_all(int64_t(kBatchRows + skipped.size())));
            while (BREK_TRY(stmt.step()) && rows.size() < kBatchRows) {
                const int64_t id = stmt.int64(0);
                if (skipped.contains(id)) continue;
                rows.emplace_back(id, stmt.text(1) + "\n" + stmt.text(2));
            }
        }
        if (rows.empty()) return count;
        std::vector<std::pair<int64_t, std::string>> kept;
        std::vector<size_t> tokens;
        for (auto& [id, text] : rows) {
            auto t = embed::tokenize(text);
            if (!t) {
                skipped.insert(id);
                continue;
            }
            tokens.push_back(t->ids.size());
            kept.emplace_back(id, std::move(text));
        }
        for (const auto& [start, end] : requests(tokens)) {
            std::vector<std::string> texts;
            for (size_t i = start; i < end; ++i) texts.push_back(kept[i].second);
            const auto vectors = BREK_TRY(embed_request(texts, last));
            auto tx = BREK_TRY(sql::Transaction::immediate(c));
            for (size_t i = start; i < end; ++i) {
                const auto& v = vectors[i - start];
                if (!v) {
                    skipped.insert(kept[i].first);
                    continue;
                }
                const std::string bytes = vector_bytes::from_floats(*v);
                BREK_TRY(c.execute("UPDATE cs_project_memory SET embedding = ?1 WHERE id = ?2", blob_of(bytes),
                                   kept[i].first));
                ++count;
            }
            BREK_TRY_VOID(tx.commit());
        }
    }
}

Result<void> migrate_memory(sql::Connection& c) {
    const auto mark = BREK_TRY(read_mark(c, "memory"));
    if (!mark || mark->model != kModel) {
        uint64_t total = 0;
        for (;;) {
            pace_bulk({});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int n = BREK_TRY(
                c.execute("UPDATE cs_project_memory SET embedding = NULL WHERE id IN (SELECT id FROM cs_project_memory "
                          "WHERE embedding IS NOT NULL LIMIT 500)"));
            if (n == 0) break;
            total += uint64_t(n);
        }
        BREK_TRY_VOID(set_mark(c, "memory", "cleared"));
        log::info(kTarget, "embed: memory: {} old vectors cleared", total);
    }
    if (mark && mark->model == kModel && mark->state == "done") return {};
    const uint64_t n = BREK_TRY(backfill_memory(c));
    BREK_TRY_VOID(set_mark(c, "memory", "done"));
    log::info(kTarget, "embed: memory: {} notes re-embedded", n);
    return {};
}

}  // namespace

Invalidate& research_invalidate() {
    static Invalidate hook;
    return hook;
}

Invalidate& snapshots_invalidate() {
    static Invalidate hook;
    return hook;
}

std::vector<std::pair<size_t, size_t>> requests(const std::vector<size_t>& token_counts) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    double running = 0;
    for (size_t j = 0; j < token_counts.size(); ++j) {
        const double c = cost(token_counts[j]);
        if (j > start && (j - start > kRequestTexts - 1 || running + c > kRequestCost)) {
            out.emplace_back(start, j);
            start = j;
            running = 0;
        }
        running += c;
    }
    if (start < token_counts.size()) out.emplace_back(start, token_counts.size());
    return out;
}

int step_for(const std::optional<Mark>& mark) {
    if (!mark || mark->model != kModel) return 2;
    return mark->state == "done" ? 0 : 1;
}

Result<std::optional<Mark>> read_mark(sql::Connection& c, std::string_view store) {
    auto stmt = BREK_TRY(c.prepare("SELECT model, state, cursor FROM embed_model_marks WHERE store = ?1"));
    BREK_TRY_VOID(stmt.bind_all(store));
    if (!BREK_TRY(stmt.step())) return std::optional<Mark>{};
    return std::optional<Mark>(Mark{stmt.text(0), stmt.text(1), stmt.int64_opt(2)});
}

Result<void> set_mark(sql::Connection& c, std::string_view store, std::string_view state,
                      std::optional<int64_t> cursor) {
    BREK_TRY(c.execute("INSERT INTO embed_model_marks (store, model, state, cursor, at)\n         VALUES (?1, ?2, ?3, "
                       "?4, strftime('%s','now'))\n         ON CONFLICT(store) DO UPDATE SET model = excluded.model, "
                       "state = excluded.state,\n             cursor = excluded.cursor, at = excluded.at",
                       store, kModel, state, cursor));
    return {};
}

std::string truncate_bytes(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t end = max;
    // Back up over continuation bytes so the cut lands on a character boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

Result<std::vector<std::optional<std::vector<float>>>> embed_request(const std::vector<std::string>& texts,
                                                                     std::chrono::steady_clock::duration& last) {
    pace_bulk(last);
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<std::vector<float>>> batch;
    {
        auto gate = embed::acquire_gate();
        batch = embed::embed_batch(texts);
    }
    last = std::chrono::steady_clock::now() - start;
    if (!batch) return fail(batch.error().message);
    std::vector<std::optional<std::vector<float>>> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i < batch->size() && (*batch)[i].size() == kDim)
            out.emplace_back(std::move((*batch)[i]));
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

Result<uint64_t> reembed_turns(sql::Connection& c, std::optional<int64_t> cursor) {
    int64_t below = cursor.value_or(std::numeric_limits<int64_t>::max());
    uint64_t count = 0;
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration last{};
    for (;;) {
        std::vector<std::pair<int64_t, std::string>> turns;
        {
            auto stmt = BREK_TRY(
                c.prepare("SELECT t.id, t.content FROM cs_turns t\n         LEFT JOIN cs_turn_embeddings e ON e.turn_id "
                          "= t.id AND e.model = ?1\n         WHERE t.id < ?2 AND e.turn_id IS NULL\n         ORDER BY "
                          "t.id DESC LIMIT ?3"));
            BREK_TRY_VOID(stmt.bind_all(kModel, below, int64_t(kBatchRows)));
            while (BREK_TRY(stmt.step())) turns.emplace_back(stmt.int64(0), truncate_bytes(stmt.text(1), kTurnBytes));
        }
        if (turns.empty()) {
            log::info(kTarget, "embed: turns: {} re-embedded this run in {} s", count,
                      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
            return count;
        }
        std::vector<size_t> tokens;
        for (const auto& t : turns) tokens.push_back(token_count(t.second));
        for (const auto& [start, end] : requests(tokens)) {
            std::vector<std::string> texts;
            for (size_t i = start; i < end; ++i) texts.push_back(turns[i].second);
            const auto vectors = BREK_TRY(embed_request(texts, last));
            auto tx = BREK_TRY(sql::Transaction::immediate(c));
            for (size_t i = start; i < end; ++i) {
                const auto& v = vectors[i - start];
                if (!v) continue;
                const std::string bytes = vector_bytes::from_floats(*v);
                BREK_TRY(c.execute("INSERT OR REPLACE INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES "
                                   "(?1, ?2, ?3, ?4)",
                                   turns[i].first, kModel, int64_t(kDim), blob_of(bytes)));
                ++count;
            }
            below = turns[end - 1].first;
            BREK_TRY_VOID(set_mark(c, "turns", "cleared", below));
            BREK_TRY_VOID(tx.commit());
            if (count % 10000 < 32) log::info(kTarget, "embed: turns: {} re-embedded, now below turn {}", count, below);
        }
    }
}

void delete_marlo_copies() {
    const char* home = std::getenv("HOME");
    if (!home) return;
    const std::filesystem::path h(home);
    const auto support = paths::app_support_dir();
    std::vector<std::filesystem::path> copies = {h / ".brek/model-service/embedding_gemma",
                                                 h / ".brek/model-service/model.version"};
    if (support) copies.push_back(*support / "models" / "embedding_gemma");
    for (const auto& p : copies) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) continue;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
            std::filesystem::remove_all(p, ec);
        else
            std::filesystem::remove(p, ec);
        if (ec)
            log::warn(kTarget, "embed: could not remove {}: {}", p.string(), ec.message());
        else
            log::info(kTarget, "embed: removed the old Marlo copy {}", p.string());
    }
}

Result<void> run() {
    auto c = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(c.set_busy_timeout(10'000));
    BREK_TRY_VOID(c.exec(kMarksTable));
    BREK_TRY_VOID(migrate_memory(c));
    BREK_TRY_VOID(invalidate(c, "research", research_invalidate()));
    BREK_TRY_VOID(invalidate(c, "snapshots", snapshots_invalidate()));

    const auto rune = BREK_TRY(read_mark(c, "rune"));
    const int rune_step = step_for(rune);
    if (rune_step == 2) {
        (void)BREK_TRY(rune::clear_for_model_change());
        BREK_TRY_VOID(set_mark(c, "rune", "cleared"));
    }
    if (rune_step != 0) {
        const uint64_t n = BREK_TRY(rune::reembed_pending_paced());
        BREK_TRY_VOID(set_mark(c, "rune", "done"));
        log::info(kTarget, "embed: rune: {} symbols re-embedded", n);
    }

    const auto turns = BREK_TRY(read_mark(c, "turns"));
    if (step_for(turns) != 0) {
        const std::optional<int64_t> cursor = turns && turns->model == kModel ? turns->cursor : std::nullopt;
        (void)BREK_TRY(reembed_turns(c, cursor));
        BREK_TRY_VOID(set_mark(c, "turns", "done"));
    }
    delete_marlo_copies();
    return {};
}

void start() {
    if (g_started.exchange(true)) return;
    (void)thread::spawn_detached("embed-migrate", [] {
        thread::enter_background_band();
        for (;;) {
            if (embed::is_ready())
                if (auto probe = embed::embed_text("probe"); probe && probe->size() == kDim) break;
            std::this_thread::sleep_for(std::chrono::seconds(30));
        }
        if (auto r = run())
            log::info(kTarget, "embed: every store is on {}", kModel);
        else
            log::warn(kTarget, "embed: re-embed stopped: {}; it resumes at the next launch", r.error().message);
    });
}

}  // namespace brek::embed_migrate
