// Session search over 100,000 embedded items (50,000 pane snapshots and
// 50,000 central-stream turns, 256 floats each) in a fresh sessions.db; the
// query is embedded by the stand-in model service on a private socket.
// Prints p50 and p90 of 40 searches (goal: p50 under 100 ms).

#include "bench_registry.h"
#include "embed/embed.h"
#include "snapshot_search/snapshot_search.h"
#include "tests/support/model_service_standin.h"
#include "tests/support/tiny_tokenizer.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

using namespace brek;
using bench::Clock;

int main() {
    const auto home = bench::RegistryHome::make("brek-search-bench");
    if (!home) return 1;
    ::setenv("BREK_CENTRAL_STREAM", "1", 1);
    brek::testing::write_tiny_tokenizer(*embed::model_dir());
    brek::testing::ModelServiceStandIn service;
    if (auto r = embed::init_default(); !r) return fmt::print("embed: {}\n", r.error().message), 1;

    constexpr int kEach = 50000;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    auto vector = [&] {
        std::vector<float> v(256);
        float n = 0;
        for (auto& x : v) n += (x = normal(rng)) * x;
        for (auto& x : v) x /= std::sqrt(n);
        return vector_bytes::from_floats(v);
    };
    {
        auto conn = session_log::memory_db();
        if (!conn) return 1;
        (void)conn->exec("BEGIN");
        (void)conn->exec("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'here', 'local')");
        for (int s = 1; s <= 50; ++s)
            (void)conn->execute("INSERT INTO cs_agent_sessions (id, machine_id, tmux_name) VALUES (?1, 'local', ?2)", s,
                                "cs" + std::to_string(s));
        auto snap = conn->prepare(
            "INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, "
            "embedding, captured_at, kind) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6)");
        auto turn = conn->prepare(
            "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (?1, ?2, "
            "?3, ?4, ?5)");
        auto emb = conn->prepare(
            "INSERT INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES (?1, "
            "'tembra_fp16_256', 256, ?2)");
        for (int i = 0; i < kEach; ++i) {
            const std::string blob = vector();
            snap->reset();
            (void)snap->bind_all("pane" + std::to_string(i % 200), "snapshot text " + std::to_string(i),
                                 "h" + std::to_string(i),
                                 sql::Blob{{reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}}, double(i),
                                 i % 10 ? "turn" : "user_query");
            (void)snap->run();
            turn->reset();
            (void)turn->bind_all(1 + i % 50, i, i % 2 ? "agent" : "human", "turn text " + std::to_string(i), double(i));
            (void)turn->run();
            const std::string tblob = vector();
            emb->reset();
            (void)emb->bind_all(conn->last_insert_rowid(),
                                sql::Blob{{reinterpret_cast<const uint8_t*>(tblob.data()), tblob.size()}});
            (void)emb->run();
        }
        if (auto r = conn->exec("COMMIT"); !r) return fmt::print("seed: {}\n", r.error().message), 1;
    }

    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < 40; ++i) {
        const auto start = Clock::now();
        auto r = snapshot_search::search("where did the parser tests fail " + std::to_string(i), 10, std::nullopt);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r) return fmt::print("search: {}\n", r.error().message), 1;
        hits = r->size();
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("session search over {} snapshots + {} turns (limit 10, {} results)\n", kEach, kEach, hits);
    fmt::print("  p50: {:7.1f} ms  (goal < 100 ms)\n", ms[ms.size() / 2]);
    fmt::print("  p90: {:7.1f} ms\n", ms[ms.size() * 9 / 10]);
    return 0;
}
