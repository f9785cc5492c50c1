// The files tool's find over a tree of 200,000 entries beside GNU find -iname
// on the same tree, medians of alternating rounds. One run, ratio printed.

#include "bench_registry.h"
#include "mcp_handler/mac_files.h"
#include "process.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace brek;
using bench::Clock;
using bench::seconds_since;
namespace fs = std::filesystem;

int main() {
    const fs::path root = paths::temp_dir() / fmt::format("brek-find-bench-{}", ::getpid());
    // 2,000 folders of 99 files each, and 50 files named like the query scattered among them.
    for (int d = 0; d < 2000; ++d) {
        const fs::path dir = root / fmt::format("group-{:02}", d % 40) / fmt::format("folder-{:04}", d);
        fs::create_directories(dir);
        for (int f = 0; f < 99; ++f) {
            const bool hit = f == 0 && d % 40 == 0;
            std::ofstream(dir / (hit ? fmt::format("Quarterly-Report-{}.md", d) : fmt::format("file-{:02}.txt", f)));
        }
    }
    const nlohmann::json args = {{"action", "find"}, {"query", "report"}, {"path", root.string()}};
    std::vector<double> ours, theirs;
    size_t ours_lines = 0, theirs_lines = 0;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        auto answer = mcp_handler::tool_mac_files(args);
        ours.push_back(seconds_since(start));
        if (!answer) {
            fmt::print("find failed: {}\n", answer.error().message);
            return 1;
        }
        ours_lines = size_t(std::count(answer->begin(), answer->end(), '\n'));
        process::Command find("find");
        find.add_args({root.string(), "-iname", "*report*"});
        start = Clock::now();
        auto out = process::run(find, "", process::Deadline::after(std::chrono::minutes(2)), 1 << 20);
        theirs.push_back(seconds_since(start));
        if (out) theirs_lines = size_t(std::count(out->stdout_bytes.begin(), out->stdout_bytes.end(), '\n'));
    }
    const double a = bench::percentile(ours, 0.5), b = bench::percentile(theirs, 0.5);
    fmt::print("find over 200,000 entries: {:.1f} ms ({} matches); GNU find -iname {:.1f} ms ({} matches); "
               "ratio {:.2f} (goal: within 1.5)\n",
               a * 1e3, ours_lines, b * 1e3, theirs_lines, a / b);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
