// Pane capture against bare tmux: eight panes of a private tmux server (a
// temporary HOME, never the user's server) print lines without pause; each
// round captures every pane once. Bare: tmux capture-pane with escapes and
// 2,000 history lines. Ours: the same capture plus the diff, noise removal,
// duplicate check and store. Prints captures per pane per second of both and
// their ratio (goal: ours at least half the bare rate).

#include "bench_registry.h"
#include "central_stream/central_stream.h"
#include "snapshot_capture/snapshot_capture.h"
#include "tmux/capture.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace brek;
using bench::Clock;

int main() {
    const auto home = bench::RegistryHome::make("brek-capture-bench");
    if (!home) return 1;
    const std::string tmux_tmp = home->path() + "/tmux";
    ::mkdir(tmux_tmp.c_str(), 0700);
    ::setenv("TMUX_TMPDIR", tmux_tmp.c_str(), 1);
    ::unsetenv("TMUX");
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);

    constexpr int kPanes = 8;
    constexpr int kRounds = 40;
    const std::string script =
        "i=0; while :; do i=$((i+1)); echo \"line $i: the agent edited parser.cpp, ran the tests and read the log\"; "
        "sleep 0.002; done";
    std::vector<std::string> names;
    for (int p = 0; p < kPanes; ++p) {
        names.push_back("bench" + std::to_string(p));
        auto r = tmux::run({"new-session", "-d", "-s", names.back(), "-x", "120", "-y", "40", script});
        if (!r) return fmt::print("could not start tmux: {}\n", r.error().message), 1;
    }
    // Let every pane fill its history.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto local = tmux::Machine::local();

    auto rate = [&](auto&& one) {
        const auto start = Clock::now();
        for (int round = 0; round < kRounds; ++round)
            for (const auto& name : names) one(name);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        return kRounds / s;  // captures per pane per second
    };
    int failures = 0;
    int64_t stored = 0;
    const double bare = rate([&](const std::string& name) {
        if (!tmux::capture_pane_with_escapes(name, snapshot_capture::kHistoryLines, local)) ++failures;
    });
    const double ours = rate([&](const std::string& name) {
        auto r = snapshot_capture::capture_and_diff(name, "local", snapshot_capture::Force::Yes);
        if (!r)
            ++failures;
        else if (*r)
            ++stored;
    });
    fmt::print("capture per pane per second over {} panes x {} rounds\n", kPanes, kRounds);
    fmt::print("  bare tmux capture-pane: {:8.1f}/s\n", bare);
    fmt::print("  capture+diff+store:     {:8.1f}/s  ({} chunks stored)\n", ours, stored);
    fmt::print("  ratio ours/bare:        {:8.2f}  (goal >= 0.50)\n", ours / bare);
    if (failures) fmt::print("  failures: {}\n", failures);
    (void)tmux::run({"kill-server"});
    return failures ? 1 : 0;
}
