// Two figures of the pane delivery road:
//  1. 200 idle delivery workers over a window (60 s unless given in seconds as
//     the first argument): CPU time of the process and due checks per second,
//     against the goal of one small query per worker every 2 s.
//  2. Recording a sent message and asking whether it was seen (receipts::sent
//     plus receipts::seen_recently, each on a connection of its own) per
//     second, beside a bare indexed SELECT on msg_receipts on one open
//     connection in the same run, as a ratio (goal: at least a third).

#include "bench/bench_registry.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "receipts/receipts.h"
#include "session_db/session_db.h"

#include <sys/resource.h>

#include <cstdlib>
#include <thread>
#include <vector>

using namespace brek;

namespace {

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void idle_workers(int window_s) {
    constexpr int kWorkers = 200;
    auto conn = session_db::memory_db();
    if (!conn) {
        fmt::print(stderr, "no database: {}\n", conn.error().message);
        return;
    }
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (int i = 0; i < kWorkers; ++i) {
        // Machine ids of no configured computer would end the workers: these are this computer's,
        // under tmux names no server holds (so no tap finds a pane to read).
        (void)conn->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status) VALUES (?1, 'local', 1, "
                            "'active')",
                            "bench-idle-" + std::to_string(i));
        ids.push_back(conn->last_insert_rowid());
        names.push_back("bench-idle-" + std::to_string(i));
    }
    for (size_t i = 0; i < ids.size(); ++i) inbox_to_pane::ensure_for(ids[i], names[i], "local");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past every worker's first pass
    auto passes = [&] {
        uint64_t n = 0;
        for (int64_t id : ids) n += inbox_to_pane::detail::passes(id);
        return n;
    };
    const uint64_t p0 = passes();
    const double c0 = cpu_seconds();
    const auto t0 = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const double wall = bench::seconds_since(t0);
    const double cpu = cpu_seconds() - c0;
    const uint64_t checks = passes() - p0;
    int running = 0;
    for (int64_t id : ids) running += inbox_to_pane::is_running(id);
    fmt::print("idle workers: {} running over {:.1f} s\n", running, wall);
    fmt::print("  CPU: {:.3f} s ({:.2f}% of one core)\n", cpu, 100.0 * cpu / wall);
    fmt::print("  due checks: {:.1f}/s in all, {:.3f}/s per worker (goal: at most 0.5/s per worker)\n",
               static_cast<double>(checks) / wall, static_cast<double>(checks) / wall / running);
    for (int64_t id : ids) inbox_to_pane::stop_for(id);
}

void receipts_against_select() {
    constexpr int kPrime = 2000, kRounds = 2000;
    for (int i = 0; i < kPrime; ++i) receipts::sent("notify:prime-" + std::to_string(i), i % 50, "title", std::to_string(i));

    auto t0 = bench::Clock::now();
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string body = "body " + std::to_string(i);
        receipts::sent("notify:run-" + std::to_string(i), i % 50, "title", body);
        refused += receipts::seen_recently(i % 50, "title", body).has_value();
    }
    const double ours = kRounds / bench::seconds_since(t0);

    auto conn = receipts::db();
    if (!conn) return;
    conn->keep_statements(16);  // the baseline keeps its prepared statement, as the receipts do
    const std::string hash = receipts::content_hash("title", "body 1");
    t0 = bench::Clock::now();
    int found = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto r = conn->query_text("SELECT key FROM msg_receipts WHERE session_id IS ?1 AND hash = ?2", int64_t{i % 50}, hash);
        found += r && *r;
    }
    const double bare = kRounds / bench::seconds_since(t0);
    fmt::print("receipts: sent + seen_recently {:.0f}/s, bare indexed SELECT {:.0f}/s, ratio {:.3f} (goal: at least "
               "0.333; {} refused, {} found)\n",
               ours, bare, ours / bare, refused, found);
    // The two halves apart: the record is a write transaction, the check a read.
    t0 = bench::Clock::now();
    for (int i = 0; i < kRounds; ++i) receipts::sent("notify:alone-" + std::to_string(i), i % 50, "title", "x");
    const double sent_alone = kRounds / bench::seconds_since(t0);
    t0 = bench::Clock::now();
    for (int i = 0; i < kRounds; ++i) refused += receipts::seen_recently(i % 50, "title", "x").has_value();
    const double seen_alone = kRounds / bench::seconds_since(t0);
    fmt::print("  sent alone {:.0f}/s (ratio {:.3f}), seen_recently alone {:.0f}/s (ratio {:.3f})\n", sent_alone,
               sent_alone / bare, seen_alone, seen_alone / bare);
}

}  // namespace

int main(int argc, char** argv) {
    const int window_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    auto home = bench::RegistryHome::make("pane-delivery-bench");
    if (!home) return 1;
    // tmux of this run stays inside its home: the taps never reach a server of the user's.
    const std::string tmux_dir = home->path() + "/tmux";
    std::filesystem::create_directories(tmux_dir);
    std::filesystem::permissions(tmux_dir, std::filesystem::perms::owner_all);
    ::setenv("TMUX_TMPDIR", tmux_dir.c_str(), 1);
    ::unsetenv("TMUX");
    // The workers alone: output taps (started beside each worker) are the tap
    // module's cost and have no panes to read here; the switch keeps them off.
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    receipts_against_select();
    idle_workers(window_s);
    return 0;
}
