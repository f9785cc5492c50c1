// Extraction speed of the Rune index over large real trees on this machine,
// beside universal-ctags over the very same files in the same run: files per
// second and symbols per second, and our file rate as a ratio of ctags'.
// Trees: Debian's Python standard library, npm's own JavaScript and the C
// headers of the system include folder (any other folders may be given as
// arguments). Both sides run on one thread; since extraction keeps no state
// between files, a second figure spreads the same files over a few threads.

#include "base/paths.h"
#include "process.h"
#include "rune/extract.h"
#include "rune/records.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace brek;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Source {
    fs::path path;
    rune::Language language;
};

// Every file of a tree in an indexed language, without following links, at
// most the selection's size limit.
std::vector<Source> sources_of(const fs::path& root) {
    std::vector<Source> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const auto language = rune::detect_language(it->path());
        if (!language || it->file_size(ec) > 1048576) continue;
        out.push_back({it->path(), *language});
    }
    return out;
}

struct Rate {
    double seconds = 0;
    uint64_t symbols = 0;
    bool finished = false;
};

Rate ours(const fs::path& root, const std::vector<Source>& files) {
    Rate r;
    const auto start = Clock::now();
    for (const auto& f : files) r.symbols += rune::extract_file_graph(f.path, "bench", root, f.language).symbols.size();
    r.seconds = seconds_since(start);
    r.finished = true;
    return r;
}

// The same work spread over `threads` threads taking files in turn.
Rate ours_parallel(const fs::path& root, const std::vector<Source>& files, unsigned threads) {
    Rate r;
    std::atomic<size_t> next = 0;
    std::atomic<uint64_t> symbols = 0;
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();)
                symbols += rune::extract_file_graph(files[i].path, "bench", root, files[i].language).symbols.size();
        });
    for (auto& t : pool) t.join();
    r.seconds = seconds_since(start);
    r.symbols = symbols;
    r.finished = true;
    return r;
}

Rate ctags(const std::vector<Source>& files, const fs::path& scratch) {
    Rate r;
    const auto list = scratch / "files.txt";
    const auto tags = scratch / "tags";
    {
        std::ofstream out(list);
        for (const auto& f : files) out << f.path.string() << '\n';
    }
    process::Command command("ctags");
    command.add_args({"-f", tags.string(), "-L", list.string()});
    const auto start = Clock::now();
    auto ran = process::run(command, "", process::Deadline::after(std::chrono::minutes(20)), 1 << 20);
    r.seconds = seconds_since(start);
    if (!ran || !ran->success()) {
        fmt::print(stderr, "ctags failed: {}\n", ran ? ran->stderr_bytes : ran.error().text());
        return r;
    }
    std::ifstream in(tags);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("!_")) ++r.symbols;
    r.finished = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, fs::path>> trees;
    for (int i = 1; i < argc; ++i) trees.emplace_back(fs::path(argv[i]).filename().string(), argv[i]);
    if (trees.empty()) {
        trees = {{"python stdlib", "/usr/lib/python3.11"},
                 {"npm javascript", "/usr/lib/node_modules/npm"},
                 {"system C headers", "/usr/include"}};
    }
    std::string tmpl = (paths::temp_dir() / "brek-rune-bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path scratch = tmpl;

    // A few threads only: the machine is shared.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    bool all_finished = true;
    double worst = 1e300, worst_parallel = 1e300;
    for (const auto& [name, root] : trees) {
        const auto files = sources_of(root);
        if (files.empty()) {
            fmt::print("{}: no source files under {}\n", name, root.string());
            continue;
        }
        const Rate a = ours(root, files);
        const Rate b = ctags(files, scratch);
        const Rate c = ours_parallel(root, files, threads);
        const double n = static_cast<double>(files.size());
        const double ratio = b.seconds > 0 && a.seconds > 0 ? (n / a.seconds) / (n / b.seconds) : 0;
        const double parallel_ratio = b.seconds > 0 && c.seconds > 0 ? b.seconds / c.seconds : 0;
        all_finished = all_finished && a.finished && b.finished && c.finished;
        if (b.finished) {
            worst = std::min(worst, ratio);
            worst_parallel = std::min(worst_parallel, parallel_ratio);
        }
        fmt::print("{} ({} files, {})\n", name, files.size(), root.string());
        fmt::print("  rune   {:8.2f} s  {:9.0f} files/s  {:10.0f} symbols/s  ({} symbols)\n", a.seconds, n / a.seconds,
                   static_cast<double>(a.symbols) / a.seconds, a.symbols);
        fmt::print("  ctags  {:8.2f} s  {:9.0f} files/s  {:10.0f} tags/s     ({} tags){}\n", b.seconds, n / b.seconds,
                   static_cast<double>(b.symbols) / b.seconds, b.symbols, b.finished ? "" : "  NOT FINISHED");
        fmt::print("  rune x{} {:6.2f} s  {:9.0f} files/s  {:10.0f} symbols/s\n", threads, c.seconds, n / c.seconds,
                   static_cast<double>(c.symbols) / c.seconds);
        fmt::print("  ratio  files/s {:.2f} x ctags (on {} threads {:.2f} x), symbols/s {:.2f} x ctags tags/s\n", ratio,
                   threads, parallel_ratio,
                   (static_cast<double>(a.symbols) / a.seconds) / (static_cast<double>(b.symbols) / b.seconds));
    }
    fmt::print(
        "worst file-rate ratio {:.2f} on one thread, {:.2f} on {} threads (goal at least 0.25); every tree "
        "finished: {}\n",
        worst, worst_parallel, threads, all_finished ? "yes" : "no");
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return all_finished ? 0 : 1;
}
