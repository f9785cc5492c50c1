// The code index pipeline end to end on a generated tree of 100,000+ symbols:
// a full pass's throughput (extraction, store, edges, embedding through the
// stand-in model service), code search p50 with a project allow-list beside
// grep finding the same identifiers in the same tree in the same run, and the
// watcher's latency from a save to the updated rows. ripgrep is not packaged
// on this machine, so GNU grep (fixed strings, whole words) is the baseline.

#include "bench_registry.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "process.h"
#include "rune/indexing.h"
#include "rune/search.h"
#include "rune/watcher.h"
#include "rune_store/rune_store.h"
#include "tests/support/standin_engine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Six projects, each under the per-project symbol cap: 105,000 symbols.
constexpr int kProjects = 6;
constexpr int kFilesPerProject = 350;
constexpr int kFiles = kProjects * kFilesPerProject;
constexpr int kFunctionsPerFile = 50;
constexpr int kQueries = 200;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string identifier(int file, int fn) {
    return fmt::format("compute_value_{}_{}", file, fn);
}

fs::path project_of(const fs::path& root, int file) {
    return root / fmt::format("p{}", file / kFilesPerProject);
}

void write_tree(const fs::path& root) {
    for (int f = 0; f < kFiles; ++f) {
        const auto dir = project_of(root, f) / fmt::format("mod{}", f % kFilesPerProject / 100);
        fs::create_directories(dir);
        std::ofstream out(dir / fmt::format("file{}.rs", f));
        for (int i = 0; i < kFunctionsPerFile; ++i)
            out << fmt::format("/// Computes value {} of file {}.\npub fn {}() -> u32 {{ {}() }}\n", i, f,
                               identifier(f, i), identifier(f, (i + 1) % kFunctionsPerFile));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    const auto home = bench::RegistryHome::make("index-pipeline-bench");
    if (!home) return 1;
    // The machine is measured at rest: the bulk holds would otherwise pause on load.
    testing::StandInEngine engine;
    if (!engine.start()) {
        fmt::print(stderr, "embedding engine did not start\n");
        return 1;
    }
    const fs::path root = fs::path(home->path()) / "tree";
    write_tree(root);
    {
        const auto config = *paths::app_support_dir() / "config.json";
        fs::create_directories(config.parent_path());
        nlohmann::json pinned = nlohmann::json::array();
        for (int p = 0; p < kProjects; ++p)
            pinned.push_back({{"name", fmt::format("p{}", p)}, {"path", (root / fmt::format("p{}", p)).string()}});
        std::ofstream(config) << nlohmann::json{{"pinnedProjects", pinned}};
    }

    auto t = Clock::now();
    const int32_t symbols = rune::index_projects();
    const double pass_ms = ms_since(t);
    fmt::print("full pass: {} symbols in {:.1f} s = {:.0f} symbols/s\n", symbols, pass_ms / 1000,
               symbols / (pass_ms / 1000));

    std::vector<double> search_ms, grep_ms;
    for (int q = 0; q < kQueries; ++q) {
        const int file = (q * 37) % kFiles;
        const std::string id = identifier(file, q % kFunctionsPerFile);
        const std::string project = fmt::format("p{}", file / kFilesPerProject);
        const auto vec = embed::embed_query(id);
        if (!vec) return 1;
        t = Clock::now();
        const auto hits = rune::search_results(*vec, 10, project);
        search_ms.push_back(ms_since(t));
        if (hits.empty()) fmt::print(stderr, "no hits for {}\n", id);
        if (q % 20 == 0) {  // grep is slow; every 20th identifier is enough for its median
            process::Command grep("grep");
            grep.add_args({"-rFwl", id, root.string()});
            t = Clock::now();
            (void)process::run(grep, "", process::Deadline::after(std::chrono::seconds(60)), 1 << 20);
            grep_ms.push_back(ms_since(t));
        }
    }
    const double p50 = median(search_ms), grep_p50 = median(grep_ms);
    fmt::print("search p50 with allow-list: {:.2f} ms over {} symbols (goal < 10 ms)\n", p50, symbols);
    fmt::print("grep -rFw p50 for the same identifiers: {:.2f} ms; search is {:.1f}x faster\n", grep_p50,
               grep_p50 / std::max(p50, 1e-6));

    rune::start_watcher();
    std::vector<double> watch_ms;
    auto store = rune::RuneStore::open_default();
    for (int round = 0; round < 3; ++round) {
        const std::string name = fmt::format("saved_function_{}", round);
        const auto file = root / "p0" / "mod0" / "file0.rs";
        {
            std::ofstream(file, std::ios::app) << "pub fn " << name << "() {}\n";
        }
        t = Clock::now();
        bool seen = false;
        while (!seen && ms_since(t) < 30'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto c = store->conn();
            seen = c && c->query_int("SELECT 1 FROM symbols WHERE name = ?1 AND embedding IS NOT NULL", name)
                            .value_or(std::nullopt)
                            .has_value();
        }
        watch_ms.push_back(seen ? ms_since(t) : -1);
    }
    rune::stop_watcher();
    fmt::print("watcher: save to updated, embedded rows {:.0f} / {:.0f} / {:.0f} ms (goal < 3000 ms; 2 s of it is "
               "the quiet window)\n",
               watch_ms[0], watch_ms[1], watch_ms[2]);
    return 0;
}
