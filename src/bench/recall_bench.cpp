// Recall hints for one message against a project of 2,000 embedded memory
// rows, beside the bare dot products of the same vectors in the same run, and
// the time to build an Engineer and a Manager briefing. Goal: hints under
// 20 ms at the median, so deliveries are not held up.

#include "ambient_recall/ambient_recall.h"
#include "bench_registry.h"
#include "embed/embed.h"
#include "project_memory/project_memory.h"
#include "role_docs/role_docs.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "tests/support/standin_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr int kRows = 2000;
constexpr int kRounds = 60;

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1000;
}

}  // namespace

int main() {
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    auto home = bench::RegistryHome::make("recall-bench");
    if (!home) return 1;
    brek::testing::StandInEngine engine;
    if (!engine.start()) {
        fmt::print(stderr, "the embedding engine did not start\n");
        return 1;
    }
    auto project = session_log::register_project("local", std::string("shop"), std::string("/src/shop"));
    if (!project || !*project) return 1;
    std::vector<std::vector<float>> vectors;
    {
        auto rw = session_log::shared_rw();
        if (!rw) return 1;
        auto& conn = rw->conn();
        if (!project_memory::create_table(conn)) return 1;
        std::mt19937 rng(11);
        std::normal_distribution<float> g;
        auto tx = sql::Transaction::immediate(conn);
        for (int i = 0; i < kRows; ++i) {
            std::vector<float> v(project_memory::kRecallDim);
            float n = 0;
            for (auto& x : v) n += (x = g(rng)) * x;
            for (auto& x : v) x /= std::sqrt(n);
            const std::string blob = project_memory::embedding_to_blob(v);
            (void)conn.execute("INSERT INTO project_memory (project_id, category, title, body, embedding, updated_at) "
                               "VALUES (?1, 'memory', ?2, 'body', ?3, 1.7e9)",
                               **project, fmt::format("fact number {}", i),
                               sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())});
            vectors.push_back(std::move(v));
        }
        (void)tx->commit();
    }
    const std::string message = "why does the parser fail on tabs in the config file";
    auto q = embed::embed_text(message);
    if (!q) return 1;

    std::vector<double> hints_s, dots_s;
    size_t shown = 0;
    float sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = Clock::now();
        shown += ambient_recall::project_hints(**project, message, {}, 4).size();
        hints_s.push_back(seconds_since(t0));
        t0 = Clock::now();
        for (const auto& v : vectors) sink += ambient_recall::prefix_sim(*q, v);
        dots_s.push_back(seconds_since(t0));
    }
    const double hints_ms = median_ms(hints_s), dots_ms = median_ms(dots_s);
    fmt::print("project_hints over {} candidates: p50 {:.2f} ms (goal < 20 ms); bare dot products p50 {:.3f} ms; "
               "ratio {:.1f}x ({} hints shown, sink {:.1f})\n",
               kRows, hints_ms, dots_ms, hints_ms / std::max(dots_ms, 1e-6), shown, sink);

    std::vector<double> eng_s, mgr_s;
    for (int r = 0; r < 20; ++r) {
        auto t0 = Clock::now();
        sink += float(role_docs::engineer_briefing("shop").size());
        eng_s.push_back(seconds_since(t0));
        t0 = Clock::now();
        sink += float(role_docs::manager_briefing("shop", std::string("G-1 half done")).size());
        mgr_s.push_back(seconds_since(t0));
    }
    fmt::print("briefing build: engineer p50 {:.2f} ms, manager with handover p50 {:.2f} ms\n", median_ms(eng_s),
               median_ms(mgr_s));
    return 0;
}
