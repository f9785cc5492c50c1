// The memory tool's layered search over 20,000 visible rows with a fixed
// query vector, beside a bare SELECT of the same rows and a plain dot loop;
// and a mirror pass over 500 agent memory files, beside a bare read of the
// same files. One run, ratios printed. Goals: search p50 under 50 ms and
// within 2x its anchor; the mirror pass within 3x.

#include "bench_registry.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "memory_layers/memory_layers.h"
#include "memory_layers/mirror.h"
#include "memory_tool/memory_tool.h"
#include "project_memory/project_memory.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>

using namespace brek;
using bench::Clock;
using bench::percentile;
using bench::seconds_since;

namespace {

sql::Blob as_blob(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

std::vector<float> unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(256);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    ::setenv("BREK_CENTRAL_STREAM", "1", 1);
    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    const auto home = bench::RegistryHome::make("brek-memory-tool-bench");
    if (!home) return 1;
    central_stream::ensure_backfilled();
    const std::string search_folder = home->path() + "/search";
    const std::string mirror_folder = home->path() + "/mirror";
    std::mt19937 rng(11);
    {
        auto rw = session_log::shared_rw();
        if (!rw) return 1;
        auto& conn = rw->conn();
        if (!memory_layers::migrate(conn, "cs_project_memory") ||
            !conn.execute("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', ?1, 'search'), "
                          "(2, 'local', ?2, 'mirror')",
                          search_folder, mirror_folder))
            return 1;
        auto tx = sql::Transaction::immediate(conn);
        for (int i = 0; i < 20000; ++i)
            (void)conn.execute("INSERT INTO cs_project_memory (project_id, category, title, body, embedding, created_at, "
                               "updated_at, layer, kind, valid_from, embed_v) VALUES (1, 'memory', ?1, 'a fact kept "
                               "for the benchmark', ?2, ?3, ?3, 'fact', 'fact', ?3, 2)",
                               fmt::format("fact {}", i), as_blob(project_memory::embedding_to_blob(unit_vector(rng))),
                               1.7e9 + i);
        (void)tx->commit();
    }

    // Layered search: upkeep, visibility, ranking and the lines, as the tool runs it once the query is embedded.
    const auto query = unit_vector(rng);
    const nlohmann::json args = {{"query", "where do the deploys stand"}, {"top_k", 5}};
    std::vector<double> layered, bare;
    size_t shown = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto out = memory_tool::search_layered(args, session_tools::Caller::app(), query, 1, "search");
        layered.push_back(seconds_since(start));
        if (!out) {
            fmt::print(stderr, "search failed: {}\n", out.error().message);
            return 1;
        }
        shown = std::count(out->begin(), out->end(), '\n');

        start = Clock::now();
        auto ro = session_log::shared_ro();
        auto stmt = ro->prepare("SELECT id, project_id, category, title, body, layer, slot_key, kind, status, "
                                "sensitivity, valid_from, valid_until, superseded_by, embedding FROM cs_project_memory "
                                "WHERE project_id = ?1");
        (void)stmt->bind(1, int64_t(1));
        float best = -2;
        while (*stmt->step()) {
            const auto blob = stmt->blob(13);
            const auto v = project_memory::blob_to_embedding(blob);
            float dot = 0;
            for (size_t i = 0; i < v.size() && i < query.size(); ++i) dot += v[i] * query[i];
            best = std::max(best, dot);
        }
        bare.push_back(seconds_since(start));
    }

    // Mirror pass: 500 agent memory files of one project.
    const auto folder = memory_layers::claude_memory_dir(paths::home(), mirror_folder);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 500; ++i)
        std::ofstream(folder / fmt::format("note-{:03}.md", i))
            << fmt::format("---\ntype: feedback\ndescription: rule number {}\n---\nKeep the build green before merging "
                           "branch {}; ask the Manager when unsure.\n",
                           i, i);
    auto start = Clock::now();
    memory_tool::memory_layers_sync_mirrors(2, -1);
    const double first_s = seconds_since(start);
    {
        // Rows get their vectors once; later passes see them embedded.
        auto rw = session_log::shared_rw();
        (void)rw->conn().execute("UPDATE cs_project_memory SET embedding = ?1, embed_v = 2 WHERE project_id = 2",
                                 as_blob(project_memory::embedding_to_blob(query)));
    }
    std::vector<double> mirror, reads;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        memory_tool::detail::reset();
        start = Clock::now();
        memory_tool::memory_layers_sync_mirrors(2, -1);
        mirror.push_back(seconds_since(start));
        start = Clock::now();
        bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            bytes += text.str().size();
        }
        reads.push_back(seconds_since(start));
    }
    int64_t mirrored = 0;
    if (auto ro = session_log::shared_ro())
        mirrored = ro->query_int("SELECT COUNT(*) FROM cs_project_memory WHERE source_ref LIKE 'automem:%'")->value_or(0);

    const double search_p50 = percentile(layered, 0.5), bare_p50 = percentile(bare, 0.5);
    fmt::print("layered search over 20,000 visible rows: p50 {:.1f} ms, p90 {:.1f} ms ({} lines shown)\n",
               search_p50 * 1000, percentile(layered, 0.9) * 1000, shown);
    fmt::print("bare SELECT of the same rows + dot loop: p50 {:.1f} ms\n", bare_p50 * 1000);
    fmt::print("search / anchor ratio: {:.2f}x (goal: p50 under 50 ms and within 2x)\n", search_p50 / bare_p50);
    const double mirror_p50 = percentile(mirror, 0.5), read_p50 = percentile(reads, 0.5);
    fmt::print("mirror pass over 500 agent memory files: first {:.1f} ms ({} rows), then p50 {:.1f} ms\n",
               first_s * 1000, mirrored, mirror_p50 * 1000);
    fmt::print("bare read of the same files: p50 {:.1f} ms ({} bytes)\n", read_p50 * 1000, bytes);
    fmt::print("mirror / bare read ratio: {:.2f}x (goal: within 3x)\n", mirror_p50 / read_p50);
    return 0;
}
