// Keyed writes with supersede on a 50,000-row memory table beside a bare
// INSERT loop, and the recall candidates of a project with 20,000 embedded
// rows beside a bare SELECT of the same blobs; one run, ratios printed.
// Goals: at least 1,000 keyed writes/s; candidates within 3x the bare select.

#include "bench_registry.h"
#include "memory_layers/keyed.h"
#include "memory_layers/memory_layers.h"
#include "project_memory/project_memory.h"
#include "session_log/db.h"
#include "session_log/projects.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

sql::Blob as_blob(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

}  // namespace

int main(int argc, char** argv) {
    const int writes = argc > 1 ? std::atoi(argv[1]) : 3000;
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    const auto home = bench::RegistryHome::make("brek-memory-bench");
    if (!home) return 1;
    auto p1 = session_log::register_project("local", std::string("one"), std::string("/src/one"));
    auto p2 = session_log::register_project("local", std::string("two"), std::string("/src/two"));
    if (!p1 || !*p1 || !p2 || !*p2) return 1;
    const std::string table = project_memory::active_table();
    auto rw = session_log::shared_rw();
    if (!rw) return 1;
    auto& conn = rw->conn();
    if (!memory_layers::migrate(conn, table)) return 1;

    // 50,000 rows in project one, 20,000 embedded rows in project two.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1, 1);
    {
        auto tx = sql::Transaction::immediate(conn);
        for (int i = 0; i < 50000; ++i)
            (void)conn.execute("INSERT INTO project_memory (project_id, category, title, body, layer, slot_key) "
                               "VALUES (?1, 'memory', ?2, 'seed', 'fact', ?3)",
                               **p1, fmt::format("seed {}", i), fmt::format("pref:seed{}", i));
        std::vector<float> v(256);
        for (int i = 0; i < 20000; ++i) {
            for (auto& x : v) x = unit(rng);
            (void)conn.execute("INSERT INTO project_memory (project_id, category, title, body, embedding) "
                               "VALUES (?1, 'memory', ?2, 'recall body text', ?3)",
                               **p2, fmt::format("recall {}", i), as_blob(project_memory::embedding_to_blob(v)));
        }
        (void)tx->commit();
    }

    // Keyed writes: 100 slots written over and over, so nearly every write supersedes.
    auto start = Clock::now();
    int replaced = 0;
    for (int i = 0; i < writes; ++i) {
        memory_layers::KeyedFact f;
        f.project_id = **p1;
        f.category = "memory";
        f.title = fmt::format("keyed {}", i);
        f.body = "the current value";
        f.layer = "fact";
        f.slot_key = fmt::format("pref:slot{}", i % 100);
        auto out = memory_layers::write_keyed(conn, table, f, 1e9 + i);
        if (!out) {
            fmt::print(stderr, "keyed write failed: {}\n", out.error().message);
            return 1;
        }
        replaced += std::holds_alternative<memory_layers::Replaced>(*out);
    }
    const double keyed_s = seconds_since(start);

    start = Clock::now();
    for (int i = 0; i < writes; ++i)
        (void)conn.execute("INSERT INTO project_memory (project_id, category, title, body) VALUES (?1, 'bare', ?2, 'x')",
                           **p1, fmt::format("bare {}", i));
    const double bare_s = seconds_since(start);

    // Recall candidates against the bare blob select, five rounds each.
    constexpr int kRounds = 5;
    size_t kept = 0;
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r) kept += project_memory::candidates(conn, **p2).size();
    const double cand_s = seconds_since(start);
    size_t bytes = 0;
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        auto stmt = conn.prepare("SELECT embedding FROM project_memory WHERE project_id = ?1 AND embedding IS NOT NULL");
        (void)stmt->bind(1, **p2);
        while (*stmt->step()) bytes += stmt->blob(0).size();
    }
    const double select_s = seconds_since(start);

    fmt::print("keyed writes with supersede on a 50,000-row table: {:.0f}/s ({} of {} replaced a holder)\n",
               writes / keyed_s, replaced, writes);
    fmt::print("bare INSERT loop:                                  {:.0f}/s\n", writes / bare_s);
    fmt::print("keyed / bare time ratio: {:.2f}x (goal: at least 1,000 keyed writes/s)\n", keyed_s / bare_s);
    fmt::print("candidates of 20,000 embedded rows: {:.1f} ms per call ({} rows kept)\n", cand_s * 1000 / kRounds,
               kept / kRounds);
    fmt::print("bare SELECT of the same blobs:      {:.1f} ms per call ({} bytes)\n", select_s * 1000 / kRounds,
               bytes / kRounds);
    fmt::print("candidates / bare select ratio: {:.2f}x (goal: within 3x)\n", cand_s / select_s);
    return 0;
}
