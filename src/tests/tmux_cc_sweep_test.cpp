#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux_cc_sweep/tmux_cc_sweep.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace brek;
using namespace brek::tmux_cc_sweep;
using brek::test::TmuxWorld;

TEST(TmuxCcSweep, ParsersAndTheStaleRule) {
    const auto parents = parse_ppids("  100   1\n  101  50\nbad line\n  102 x\n  100  1\n  7 3\n");
    EXPECT_EQ(parents, (ParentMap{{100, 1}, {101, 50}, {7, 3}}));
    const auto rows = parse_clients("100|1|_brek_cc|/dev/pts/1\r\n"   // orphan: detached
                                    "101|1|_brek_cc|/dev/pts/2\n"      // parent alive: kept
                                    "102|1|_brek_cc|client-102\n"      // not in ps: detached
                                    "103|0|_brek_cc|/dev/pts/3\n"      // normal mode: kept, not counted
                                    "104|1|other|/dev/pts/4\n"         // another session: kept
                                    "105|1|_brek_cc\n"                 // three parts: ignored
                                    "1|1|_brek_cc|/dev/pts/5\n"        // pid 1: never
                                    "106|1|_brek_cc|   \n"             // no client name: never
                                    " x|1|_brek_cc|/dev/pts/6\n",
                                    parents);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].parent_pid, 1);
    EXPECT_EQ(rows[2].parent_pid, std::nullopt);
    std::vector<int32_t> stale_pids;
    for (const auto& r : stale(rows)) stale_pids.push_back(r.pid);
    EXPECT_EQ(stale_pids, (std::vector<int32_t>{100, 102}));
    // A process list without this process cannot be trusted: nothing to detach.
    EXPECT_TRUE(to_detach(rows, parents, 999).empty());
    EXPECT_EQ(to_detach(rows, parents, 7).size(), 2u);
}

TEST(TmuxCcSweep, DetachesOnlyOrphanedControlClients) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("_brek_cc", std::nullopt, tmux::Machine::local()));
    const std::string tmux_cmd = tmux::local_binary() + " -S '" + tmux_socket::canonical() + "'";
    // An orphan: the control client's parent shell exits at once, so it is adopted.
    const std::string orphan = "(sleep 4 | " + tmux_cmd + " -C attach -t _brek_cc &) >/dev/null 2>&1 </dev/null; exit 0";
    ASSERT_EQ(std::system(orphan.c_str()), 0);
    // A live one: its parent is a shell that keeps running.
    process::Command keeper("/bin/sh");
    keeper.add_args({"-c", "sleep 4 | " + tmux_cmd + " -C attach -t _brek_cc >/dev/null 2>&1"});
    std::jthread live([&] { (void)process::run(keeper, "", process::Deadline::after(std::chrono::seconds(5)), 1 << 20); });

    std::string clients;
    for (int i = 0; i < 200; ++i) {
        clients = tmux::run({"list-clients", "-F", "#{client_pid}"}).value_or("");
        if (std::count(clients.begin(), clients.end(), '\n') == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(std::count(clients.begin(), clients.end(), '\n'), 2) << clients;

    auto ps = process::run(process::Command("/bin/ps").add_args({"-axo", "pid=,ppid="}), "",
                           process::Deadline::after(std::chrono::seconds(5)), 1 << 24);
    ASSERT_TRUE(ps);
    auto rows = parse_clients(tmux::run({"list-clients", "-F", "#{client_pid}|#{client_control_mode}|#{session_name}|#{client_name}"}).value_or(""),
                              parse_ppids(ps->stdout_bytes));
    if (stale(rows).size() != 1) GTEST_SKIP() << "orphans are not adopted by process 1 here";

    auto result = sweep_once();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->total, 2u);
    EXPECT_EQ(result->stale, 1u);
    EXPECT_EQ(result->detached, 1u);
    for (int i = 0; i < 100; ++i) {
        clients = tmux::run({"list-clients", "-F", "#{client_pid}"}).value_or("");
        if (std::count(clients.begin(), clients.end(), '\n') == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 1) << clients;
    tmux::run({"kill-server"});
}

TEST(TmuxCcSweep, NoServerFindsNothingAndStartRunsOnce) {
    TmuxWorld w;
    auto result = sweep_once();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->total, 0u);

    std::atomic<int> started{0};
    log::set_observer([&](log::Level, std::string_view target, std::string_view msg) {
        if (target == "brek::tmux" && msg == "tmux-cc sweep: started (60 s)") ++started;
    });
    start();
    start();
    log::set_observer({});
    EXPECT_EQ(started.load(), 1);
}
