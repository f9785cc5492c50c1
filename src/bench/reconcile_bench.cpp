// Reconciles a machine of 10,000 live tmux sessions against a fresh
// sessions.db three times — every row new, nothing changed, every session
// detached — printing each run's time and the longest wait of another writer
// for the shared write connection meanwhile, which must stay far under the
// 5 s busy time-out. A bare batch of the same inserts in one transaction is
// the baseline of what SQLite alone costs.

#include "bench_registry.h"
#include "session_log/db.h"
#include "tmux_link/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    auto home = bench::RegistryHome::make("brek-reconcile-bench");
    if (!home) return 1;
    std::vector<tmux_link::LiveTmuxEntry> live(n);
    for (int i = 0; i < n; ++i) {
        live[i].tmux_name = fmt::format("agent-{}", i);
        live[i].native_id = fmt::format("${}", i);
        live[i].tmux_created_at = 1700000000 + i;
        live[i].is_attached_in_tmux = true;
    }

    // Another writer: how long it waits for the shared write connection
    // while a reconcile runs (sampled from a second thread).
    const auto run = [&](const char* what) {
        std::atomic<bool> done{false};
        double longest_wait = 0;
        std::thread other([&] {
            while (!done) {
                const auto asked = Clock::now();
                if (auto rw = session_log::shared_rw()) longest_wait = std::max(longest_wait, seconds_since(asked));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto start = Clock::now();
        auto out = tmux_link::reconcile_tmux_machine("local", live);
        const double s = seconds_since(start);
        done = true;
        other.join();
        if (!out || static_cast<int>(out->size()) != n) {
            fmt::print(stderr, "{}: reconcile failed: {}\n", what, out ? "short result" : out.error().message);
            std::exit(1);
        }
        fmt::print("reconcile, {:<28} {:>8.3f} s  (another writer waited at most {:.3f} s)\n", what, s, longest_wait);
        return s;
    };
    const double first = run("every row new:");
    const double same = run("nothing changed:");
    for (auto& e : live) e.is_attached_in_tmux = false;
    const double detached = run("every session detached:");

    // Baseline: the same number of plain inserts, one prepared statement, one transaction.
    auto conn = session_log::memory_db();
    (void)conn->exec("CREATE TEMP TABLE bare (tmux_name TEXT, machine_id TEXT, tmux_native_id TEXT, "
                     "tmux_created_at INTEGER, created_at REAL, status TEXT)");
    auto start = Clock::now();
    (void)conn->exec("BEGIN");
    auto stmt = conn->prepare("INSERT INTO bare VALUES (?1, 'local', ?2, ?3, ?4, 'active')");
    for (const auto& e : live) {
        stmt->reset();
        (void)stmt->bind_all(e.tmux_name, *e.native_id, e.tmux_created_at, 1.0);
        (void)stmt->run();
    }
    (void)conn->exec("COMMIT");
    const double bare = seconds_since(start);
    fmt::print("baseline, bare inserts:              {:>8.3f} s\n", bare);
    fmt::print("first reconcile / baseline:          {:>8.1f}\n", first / bare);
    (void)same;
    (void)detached;
    return 0;
}
