// The scheduler tick's claim over 10,000 stored tasks of which 100 are due,
// beside a bare indexed SELECT of the same due rows; and the script runner on
// an empty script beside a bare fork and exec of /bin/sh. Ratios printed.

#include "bench_registry.h"
#include "scheduler/script.h"
#include "scheduler/tasks.h"
#include "scheduler/tick.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr int kTasks = 10'000;
constexpr int kDue = 100;
constexpr int kRounds = 50;
constexpr double kNow = 1'800'000'000.0;

double bare_shell() {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds_since(start);
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("scheduler-bench");
    if (!home) return 1;
    auto conn = session_log::shared_rw();
    if (!conn) return 1;
    auto& c = conn->conn();
    {
        auto tx = sql::Transaction::immediate(c);
        for (int i = 0; i < kTasks; ++i) {
            scheduler::NewScheduled t;
            t.task = "task " + std::to_string(i);
            t.when_text = "every hour";
            t.repeat = scheduler::Repeat::every(3600);
            t.target_kind = "manager";
            // Tasks 0..99 are due; the rest lie ahead.
            t.next_run = i < kDue ? kNow - 60 - i : kNow + 600 + i;
            if (!scheduler::add_into(c, t)) return 1;
        }
        if (!tx || !tx->commit()) return 1;
    }

    std::vector<double> claims, selects;
    for (int r = 0; r < kRounds; ++r) {
        (void)c.execute("UPDATE scheduled_tasks SET next_run = ?1 - 60 - id WHERE id <= ?2", kNow, kDue);
        auto start = Clock::now();
        auto stmt = c.prepare(fmt::format("SELECT {} FROM scheduled_tasks WHERE active = 1 AND next_run <= ?1 "
                                          "AND paused = 0 ORDER BY next_run ASC",
                                          scheduler::kTaskColumns));
        int seen = 0;
        if (stmt && stmt->bind(1, kNow))
            while (stmt->step().value_or(false))
                if (scheduler::task_from_row(*stmt)) ++seen;
        selects.push_back(seconds_since(start));
        start = Clock::now();
        auto claimed = scheduler::claim_due_into(c, kNow);
        claims.push_back(seconds_since(start));
        if (!claimed || claimed->size() != static_cast<size_t>(kDue) || seen != kDue) {
            fmt::print(stderr, "claim took {} tasks, select saw {}\n", claimed ? claimed->size() : 0, seen);
            return 1;
        }
    }
    const double claim = bench::percentile(claims, 0.5), select = bench::percentile(selects, 0.5);
    fmt::print("claim of {} due among {} tasks: median {:.3f} ms; bare indexed SELECT {:.3f} ms; ratio {:.2f} (goal <= 3)\n",
               kDue, kTasks, claim * 1e3, select * 1e3, claim / select);

    std::vector<double> runs, bares;
    for (int r = 0; r < kRounds; ++r) {
        bares.push_back(bare_shell());
        const auto start = Clock::now();
        (void)scheduler::run_script("", std::nullopt, std::chrono::seconds(10));
        runs.push_back(seconds_since(start));
    }
    const double run = bench::percentile(runs, 0.5), bare = bench::percentile(bares, 0.5);
    fmt::print("run_script of an empty script: median {:.3f} ms; bare fork and exec of /bin/sh {:.3f} ms; ratio {:.2f} "
               "(goal <= 1.5)\n",
               run * 1e3, bare * 1e3, run / bare);
    return 0;
}
