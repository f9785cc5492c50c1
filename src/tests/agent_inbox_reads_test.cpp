#include "agent_inbox/agent_inbox.h"
#include "base/paths.h"
#include "process.h"
#include "replay_pace/replay_pace.h"
#include "tests/delivery_fixture.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

using namespace brek;
using brek::test::DeliveryTest;

namespace {

class InboxReads : public DeliveryTest {
protected:
    // Rows written straight into the table: (to_session, to_machine, to_session_id, kind, status).
    void row(const std::string& to, const std::string& machine = "local", std::optional<int64_t> to_id = std::nullopt,
             const std::string& kind = "note", const std::string& status = "unread", const std::string& meta = "",
             double created = 100) {
        ASSERT_TRUE(agent_inbox::conn());
        sql(fmt::format("INSERT INTO agent_inbox (from_session, to_session, to_machine, to_session_id, body, kind, "
                        "status, meta, created_at) VALUES ('alice', '{}', '{}', {}, 'b', '{}', '{}', {}, {})",
                        to, machine, to_id ? std::to_string(*to_id) : "NULL", kind, status,
                        meta.empty() ? "NULL" : "'" + meta + "'", created));
    }
    static std::vector<int64_t> ids(const Result<std::vector<agent_inbox::InboxEntry>>& rows) {
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<int64_t> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.id);
        return out;
    }
    std::string status_of(int64_t id) { return query(fmt::format("SELECT status FROM agent_inbox WHERE id={}", id)).value_or("?"); }
};

using V = std::vector<int64_t>;

}  // namespace

TEST_F(InboxReads, ListsSelectOrderAndLimitAsDocumented) {
    for (int i = 0; i < 5; ++i) row("eng");  // ids 1..5, same created_at
    row("other");                            // 6
    sql("UPDATE agent_inbox SET status = 'read' WHERE id = 2");
    sql("UPDATE agent_inbox SET from_session = 'eng', to_session = 'alice' WHERE id = 6");

    EXPECT_EQ(ids(agent_inbox::recent_for("eng", "local", 3)), (V{3, 4, 5}));
    EXPECT_EQ(ids(agent_inbox::tail_for_target("eng", "local", 5, 3)), (V{4, 3, 2}));
    EXPECT_EQ(ids(agent_inbox::list_unread("eng", "local", -1)), (V{1, 3, 4, 5}));  // negative: every row
    EXPECT_EQ(ids(agent_inbox::list_unread("eng", " local", 10)), V{});            // compared exactly
    EXPECT_EQ(ids(agent_inbox::recent_global(2)), (V{5, 6}));
    EXPECT_EQ(ids(agent_inbox::tail_since(4, -1)), (V{5, 6}));
    EXPECT_EQ(ids(agent_inbox::thread_between("eng", "alice", 10)), (V{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(*agent_inbox::count_unread("eng", "local"), 4);
    EXPECT_EQ(*agent_inbox::head_id(), 6);
}

TEST_F(InboxReads, MarksMoveForwardOnlyAndClaimIsWonOnce) {
    row("eng");
    row("eng");
    ASSERT_TRUE(agent_inbox::mark_delivered(1));
    EXPECT_EQ(status_of(1), "delivered");
    EXPECT_EQ(*agent_inbox::count_unread("eng", "local"), 2);  // delivered still counts

    EXPECT_TRUE(*agent_inbox::claim_for_delivery(2));
    EXPECT_FALSE(*agent_inbox::claim_for_delivery(2));
    EXPECT_FALSE(*agent_inbox::claim_for_delivery(99));

    ASSERT_TRUE(agent_inbox::mark_read(1));
    sql("UPDATE agent_inbox SET delivered_at = NULL WHERE id = 1");
    ASSERT_TRUE(agent_inbox::mark_delivered(1));
    EXPECT_EQ(status_of(1), "read");
    EXPECT_TRUE(query("SELECT delivered_at FROM agent_inbox WHERE id=1"));
    EXPECT_FALSE(*agent_inbox::claim_for_delivery(1));
    EXPECT_EQ(*agent_inbox::mark_all_read("eng", "local"), 1);
    EXPECT_EQ(*agent_inbox::wait_until_read(2, std::chrono::milliseconds(0)), "read");
    row("eng");
    EXPECT_EQ(*agent_inbox::wait_until_read(3, std::chrono::milliseconds(0)), "unread");
    EXPECT_EQ(*agent_inbox::wait_until_read(77, std::chrono::milliseconds(0)), "unknown");
}

TEST_F(InboxReads, WaitUntilReadSeesAReadFromAnotherConnection) {
    row("eng");
    std::thread reader([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)agent_inbox::mark_read(1);
    });
    EXPECT_EQ(*agent_inbox::wait_until_read(1, std::chrono::seconds(5)), "read");
    reader.join();
}

TEST_F(InboxReads, CatchupPagesBySessionIdNameOrWildcard) {
    const int64_t seven = insert_row("eng");
    const int64_t eight = insert_row("eng-old");
    row("eng", "local", seven);          // 1: the id's own row
    row("eng", "local");                 // 2: by name only, same name and machine
    row("eng", "local", eight);          // 3: same name, another id
    row("eng", "mac2");                  // 4: another machine
    row("eng", "local", seven, "gate");  // 5
    for (int i = 0; i < 40; ++i) row("x", "mac3");  // 6..45

    EXPECT_EQ(ids(agent_inbox::catchup_page(seven, "eng", "local", std::nullopt, 0, 45)), (V{1, 2, 5}));
    EXPECT_EQ(ids(agent_inbox::catchup_page(seven, "eng", "local", std::vector<std::string>{"note"}, 0, 45)), (V{1, 2}));
    EXPECT_EQ(ids(agent_inbox::catchup_page(seven, "eng", "local", std::vector<std::string>{}, 1, 4)), (V{2}));
    EXPECT_EQ(ids(agent_inbox::catchup_page(std::nullopt, "eng", "*", std::nullopt, 0, 45)), (V{1, 2, 3, 4, 5}));
    auto all = ids(agent_inbox::catchup_page(std::nullopt, "*", "*", std::nullopt, 0, 45));
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(ids(agent_inbox::catchup_page(std::nullopt, "*", "*", std::nullopt, all.back(), 45)).size(), 13u);
}

TEST_F(InboxReads, GateLookupsTakeThePromptIdLiterally) {
    row("u", "local", std::nullopt, "gate", "unread", R"({"prompt_id":"abb","x":1})");  // 1
    row("u", "local", std::nullopt, "gate", "unread", R"({"prompt_id":"a_b"})");        // 2
    row("u", "local", std::nullopt, "gate", "unread", R"({"prompt_id":"p1"})");         // 3
    row("u", "local", std::nullopt, "gate", "unread", R"({"prompt_id":"p%"})");         // 4
    row("u", "local", std::nullopt, "note", "unread", R"({"prompt_id":"p1"})");         // 5: not a gate

    EXPECT_EQ(*agent_inbox::find_open_gate("a_b"), 2);
    EXPECT_EQ(*agent_inbox::find_open_gate("p%"), 4);
    EXPECT_EQ(*agent_inbox::find_open_gate("p"), std::nullopt);
    EXPECT_EQ(*agent_inbox::find_open_gate(""), std::nullopt);
    EXPECT_EQ(*agent_inbox::find_open_gate(" p1"), std::nullopt);  // untrimmed here

    EXPECT_EQ(*agent_inbox::close_open_gates_except(std::string(" p% ")), 3);  // trimmed here
    EXPECT_EQ(status_of(4), "unread");
    EXPECT_EQ(status_of(1), "read");
    EXPECT_EQ(status_of(5), "unread");
    EXPECT_EQ(*agent_inbox::find_open_gate("p1"), std::nullopt);
    EXPECT_EQ(*agent_inbox::close_open_gates_except(std::string("  ")), 1);
    EXPECT_EQ(status_of(4), "read");
}

// Eight processes race over the same thousand unread rows: each row goes to exactly one.
namespace {

constexpr const char* kClaimWorker = "BREK_TEST_CLAIM_WORKER";

// The workers are the test binary run again, not forks: a fork of a process
// whose other threads may hold SQLite's or the allocator's locks can hang.
pid_t spawn_claim_worker(int w) {
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=InboxReadsChild.DISABLED_ClaimWorker")
        .arg("--gtest_also_run_disabled_tests")
        .env(kClaimWorker, std::to_string(w));
    auto pid = process::spawn(c, {-1, -1, -1});
    return pid ? *pid : -1;
}

}  // namespace

TEST(InboxReadsChild, DISABLED_ClaimWorker) {
    const char* worker = std::getenv(kClaimWorker);
    if (!worker) GTEST_SKIP() << "runs only as a worker of EightProcessesClaimEachRowExactlyOnce";
    const int w = std::atoi(worker);
    std::ofstream out(paths::home() / fmt::format("claims-{}.txt", w));
    int failures = 0;
    for (int k = 0; k < 1000; ++k) {
        const int64_t id = (k + w * 125) % 1000 + 1;  // each worker starts elsewhere and laps the others
        auto won = agent_inbox::claim_for_delivery(id);
        if (!won) ++failures;
        else if (*won) out << id << "\n";
    }
    out.close();
    ::_exit(failures == 0 ? 0 : 3);
}

TEST_F(InboxReads, EightProcessesClaimEachRowExactlyOnce) {
    ASSERT_TRUE(agent_inbox::conn());
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO agent_inbox (from_session, to_session, body, kind) SELECT 'a', 'eng', 'b', 'note' FROM n");
    constexpr int kWorkers = 8;
    std::vector<pid_t> children;
    for (int w = 0; w < kWorkers; ++w) {
        const pid_t pid = spawn_claim_worker(w);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker saw database errors";
    }
    std::map<int64_t, int> claimed;
    for (int w = 0; w < kWorkers; ++w) {
        std::ifstream in(paths::home() / fmt::format("claims-{}.txt", w));
        for (int64_t id; in >> id;) ++claimed[id];
    }
    EXPECT_EQ(claimed.size(), 1000u);
    for (const auto& [id, n] : claimed) EXPECT_EQ(n, 1) << "row " << id;
    EXPECT_EQ(count("agent_inbox WHERE status = 'delivered'"), 1000);
}

TEST_F(InboxReads, ClosedManagersUnreadMessagesGoToTheNextManager) {
    const int64_t old_mgr = add_row("old-mgr");
    const int64_t next = add_row("next-mgr", "$91");
    const int64_t eng = add_row("eng", "$92");
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES (5, 'local', 'shop', '/work/shop', 0, 0)");
    sql(fmt::format("UPDATE tmux_sessions SET project_id = 5, role = 'manager', created_at = 10 WHERE id = {}", old_mgr));
    sql(fmt::format("UPDATE tmux_sessions SET project_id = 5, created_at = 20 WHERE id = {}", eng));

    row("old-mgr", "local", old_mgr, "message");                    // 1
    row("old-mgr", "local", old_mgr, "report");                     // 2
    row("old-mgr", "local", old_mgr, "system_nudge");               // 3: not re-sent
    row("old-mgr", "local", old_mgr, "message", "delivered");       // 4: not unread
    sql("UPDATE agent_inbox SET from_session_id = " + std::to_string(eng) + ", meta = '{\"k\":1}' WHERE id = 1");

    // No other Manager yet: nothing moves.
    EXPECT_EQ(*agent_inbox::resend_to_successor(old_mgr), 0);
    EXPECT_EQ(status_of(1), "unread");

    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", old_mgr));
    sql(fmt::format("UPDATE tmux_sessions SET project_id = 5, role = 'pm', created_at = 30 WHERE id = {}", next));
    auto moved = agent_inbox::resend_to_successor(old_mgr);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, 2);
    EXPECT_EQ(status_of(1), "read");
    EXPECT_EQ(status_of(2), "read");
    EXPECT_EQ(status_of(3), "unread");
    auto copy = agent_inbox::get(*agent_inbox::head_id() - 1);
    ASSERT_TRUE(copy && *copy);
    EXPECT_EQ((*copy)->to_session_id, next);
    EXPECT_EQ((*copy)->to_session, "next-mgr");
    EXPECT_EQ((*copy)->from_session_id, eng);
    EXPECT_EQ((*copy)->meta, "{\"k\":1}");
    EXPECT_EQ((*copy)->body, fmt::format("[re-sent after a handover: inbox #1 to #{}]\nb", old_mgr));
    EXPECT_TRUE(logged(fmt::format("agent_inbox: 2 unread message(s) for closed Manager #{} re-sent to #{}", old_mgr, next)));
    EXPECT_EQ(*agent_inbox::resend_to_successor(424242), 0);
}

TEST(ReplayPace, BudgetIsTheSmallerOfIdleAndTotalTimeLeft) {
    using namespace std::chrono;
    using brek::replay_pace::ReplayPace;
    const auto t0 = ReplayPace::Clock::now();
    struct Case {
        seconds now, progress;
        std::optional<seconds> budget;
    } cases[] = {
        {seconds(100), seconds(91), seconds(1)},
        {seconds(295), seconds(294), seconds(5)},
        {seconds(10), seconds(0), std::nullopt},  // exactly spent
        {seconds(11), seconds(0), std::nullopt},
        {seconds(301), seconds(300), std::nullopt},
    };
    for (const auto& c : cases) {
        auto pace = ReplayPace::for_replay(t0);
        pace.last_progress_at = t0 + c.progress;
        auto b = pace.budget(t0 + c.now);
        EXPECT_EQ(b ? std::optional(duration_cast<seconds>(*b)) : std::nullopt, c.budget) << c.now.count();
        if (b) {
            EXPECT_EQ(pace.deadline(t0 + c.now), t0 + c.now + *b);
        } else {
            EXPECT_EQ(pace.deadline(t0 + c.now), std::nullopt);
        }
    }
    // An instant before the start counts as nothing elapsed.
    EXPECT_EQ(ReplayPace::for_replay(t0).budget(t0 - seconds(5)), std::optional(nanoseconds(seconds(10))));
}
