#include "base/paths.h"
#include "process.h"
#include "registry_fixture.h"
#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/manager_notice.h"
#include "session_log/manager_watch.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using namespace brek::session_log;
using brek::testing::RegistryTest;

namespace {

class ManagerWatch : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_reader = manager_watch::goal_line_reader();
        manager_watch::set_goal_line_reader({});
    }
    void TearDown() override {
        manager_watch::set_goal_line_reader(m_reader);
        RegistryTest::TearDown();
    }
    manager_watch::GoalLineReader m_reader;

    // A session in the project of `path`, with its role and creation time.
    int64_t session(const std::string& name, const std::string& path = "/work/shop", const std::string& role = "engineer",
                    double created = 1000) {
        auto id = insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id) << id.error().message;
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {} WHERE id = {}", role, created, *id));
        return *id;
    }
    std::vector<std::string> bodies_to(int64_t id) {
        std::vector<std::string> out;
        for (const auto& m : sent())
            if (m.to_session_id == id) out.push_back(m.body);
        return out;
    }
    int64_t watch_rows() {
        auto c = memory_db();
        return c ? c->query_int("SELECT COUNT(*) FROM cs_manager_watch")->value_or(-1) : -1;
    }
};

TmuxSessionRecord row(int64_t id, std::string role, double created, std::string status = "active",
                      std::string name = "s") {
    TmuxSessionRecord r;
    r.id = id;
    r.role = std::move(role);
    r.created_at = created;
    r.status = std::move(status);
    r.tmux_name = std::move(name);
    return r;
}

constexpr const char* kSweepWorker = "BREK_TEST_SWEEP_WORKER";

// The sweeping worker is the test binary run again, not a fork: a fork of a
// process whose other threads may hold SQLite's or the allocator's locks can hang.
pid_t spawn_sweep_worker(const std::filesystem::path& told_file) {
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=ManagerWatchChild.DISABLED_SweepWorker")
        .arg("--gtest_also_run_disabled_tests")
        .env(kSweepWorker, told_file.string());
    auto pid = process::spawn(c, {-1, -1, -1});
    return pid ? *pid : -1;
}

}  // namespace

TEST(CurrentManager, NewestOpenManagerSeatWinsTiesToTheHigherId) {
    struct Case {
        const char* what;
        std::vector<TmuxSessionRecord> rows;
        int64_t leave_out;
        std::optional<int64_t> expected;
    } cases[] = {
        {"tie goes to the higher id", {row(4, "pm", 10), row(7, "manager", 10), row(5, "manager", 9)}, 0, 7},
        {"newest wins", {row(4, "pm", 12), row(7, "manager", 10)}, 0, 4},
        {"closed, engineer, scheduled run and capital M never qualify",
         {row(1, "manager", 99, "closed"), row(2, "engineer", 98), row(3, "pm", 97, "active", "sched-42"),
          row(4, "Manager", 96), row(5, "pm", 1)},
         0,
         5},
        {"a sched name without digits is an ordinary name", {row(3, "pm", 97, "active", "sched-x")}, 0, 3},
        {"left out", {row(4, "pm", 12), row(7, "manager", 10)}, 4, 7},
        {"times that do not compare fall to the id", {row(9, "pm", std::nan("")), row(3, "pm", 5)}, 0, 9},
        {"none", {row(2, "engineer", 1)}, 0, std::nullopt},
    };
    for (auto& c : cases) {
        auto got = current_manager(c.rows, c.leave_out);
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expected) << c.what;
    }
}

TEST(ManagerWatchText, TaskQuoteCutsAtSixHundredCharacters) {
    const std::string six_hundred = std::string(599, 'a') + "\u00e9";  // characters, not bytes
    EXPECT_EQ(manager_watch::quote_task("  " + six_hundred + "\n"), six_hundred);
    const std::string long_task = std::string(598, 'b') + "  c";
    EXPECT_EQ(manager_watch::quote_task(long_task), std::string(598, 'b') + "\u2026 (the rest: session_history)");
}

TEST_F(ManagerWatch, StartNoticeGoesToTheOtherManagerAndStartsAWatch) {
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    const int64_t eng = session("eng", "/work/shop", "engineer", 200);
    sql(fmt::format("UPDATE tmux_sessions SET display_name = 'Builder' WHERE id = {}", eng));
    manager_watch::set_goal_line_reader([](int64_t id) -> Result<std::optional<std::string>> {
        if (id == 7) return std::optional<std::string>("G7 [open] ship it");
        return std::optional<std::string>{};
    });

    ASSERT_TRUE(manager_watch::on_agent_started(eng, std::nullopt, true, "claude", "fix the build", {7, 8}));
    ASSERT_EQ(bodies_to(mgr).size(), 1u);
    EXPECT_EQ(bodies_to(mgr)[0], fmt::format("[brek-system] A new claude agent, #{} Builder, was started in project "
                                             "\"shop\" by the user (a voice or typed command).\nTask: fix the build\n"
                                             "Goals:\nG7 [open] ship it\nYou will be told when it reports done or "
                                             "blocked, or when its session ends. No reply needed.",
                                             eng));
    EXPECT_EQ(sent()[0].from_session, "brek");
    EXPECT_EQ(sent()[0].kind, "system_nudge");
    auto c = memory_db();
    EXPECT_EQ(*c->query_int("SELECT COUNT(*) FROM cs_manager_watch WHERE session_id = ?1 AND manager_session_id = ?2 "
                            "AND assigned_by_session_id IS NULL",
                            eng, mgr),
              1);

    // A new Manager in a project with a Manager: the existing one hears of it.
    const int64_t second = session("boss2", "/work/shop", "manager", 300);
    ASSERT_TRUE(manager_watch::on_agent_started(second, eng, false, "claude", "", {}));
    EXPECT_NE(bodies_to(mgr).back().find(fmt::format("by #{} Builder.\nTask: \nGoals: none in the ledger.", eng)),
              std::string::npos);
}

TEST_F(ManagerWatch, NoNoticeWithoutAnotherManagerOrForAManagersOwnAgent) {
    const int64_t lone = session("lone-mgr", "/work/solo", "manager", 100);
    EXPECT_FALSE(manager_watch::on_agent_started(lone, std::nullopt, true, "claude", "t", {}));
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    const int64_t eng = session("eng", "/work/shop");
    EXPECT_FALSE(manager_watch::on_agent_started(eng, mgr, false, "claude", "t", {}));
    EXPECT_FALSE(manager_watch::on_agent_started(424242, std::nullopt, true, "claude", "t", {}));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(watch_rows(), 0);
}

TEST_F(ManagerWatch, ReportsOfAWatchedAgentAreToldOncePerEventWithinFiveMinutes) {
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    const int64_t eng = session("eng");
    ASSERT_TRUE(manager_watch::on_agent_started(eng, std::nullopt, true, "claude", "t", {}));
    const size_t before = sent().size();

    EXPECT_TRUE(manager_watch::on_agent_reported(eng, "done", "G1 shipped"));
    EXPECT_FALSE(manager_watch::on_agent_reported(eng, "done", "G1 shipped"));
    EXPECT_TRUE(manager_watch::on_agent_reported(eng, "blocked", "G1 stuck"));
    EXPECT_EQ(bodies_to(mgr).back(), fmt::format("[brek-system] #{} eng reported blocked: G1 stuck\nAnswer it: accept "
                                                 "the goal, reply with what to change, or unblock it.",
                                                 eng));
    // Five minutes later the same event is news again.
    sql(fmt::format("UPDATE cs_manager_watch SET last_event = 'done', last_event_at = {} WHERE session_id = {}",
                    manager_watch::now() - 301, eng));
    EXPECT_TRUE(manager_watch::on_agent_reported(eng, "done", "again"));
    EXPECT_EQ(sent().size(), before + 3);

    // Addressed to the Manager itself: no notice, but it counts as told.
    EXPECT_FALSE(manager_watch::on_agent_reported_to(eng, "blocked", "x", mgr));
    EXPECT_FALSE(manager_watch::on_agent_reported_to(eng, "blocked", "x", std::nullopt));
    EXPECT_EQ(sent().size(), before + 3);
}

TEST_F(ManagerWatch, UnwatchedReportsReachTheEffectiveManagerEveryTime) {
    const int64_t mgr = session("boss", "/work/shop", "pm", 100);
    const int64_t eng = session("eng");
    EXPECT_TRUE(manager_watch::on_agent_reported(eng, "done", "a"));
    EXPECT_TRUE(manager_watch::on_agent_reported(eng, "done", "a"));
    EXPECT_EQ(bodies_to(mgr).size(), 2u);
    EXPECT_FALSE(manager_watch::on_agent_reported(mgr, "done", "a manager reporting to itself"));
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", mgr));
    EXPECT_FALSE(manager_watch::on_agent_reported(eng, "done", "a"));
}

TEST_F(ManagerWatch, SweepTellsOnceOfEndedAgentsAndDropsRowsOfClosedManagers) {
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    const int64_t gone = session("gone");
    const int64_t closed = session("closed");
    const int64_t running = session("running");
    for (int64_t id : {gone, closed, running})
        ASSERT_TRUE(manager_watch::on_agent_started(id, std::nullopt, true, "claude", "t", {}));
    ASSERT_TRUE(delete_tmux_session(gone));
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", closed));

    EXPECT_EQ(manager_watch::sweep_ended(), 2u);
    const auto told = bodies_to(mgr);
    EXPECT_EQ(told[told.size() - 2], fmt::format("[brek-system] #{}'s session has ended.\nNo reply needed.", gone));
    EXPECT_EQ(told.back(), fmt::format("[brek-system] #{} closed's session has ended.\nNo reply needed.", closed));
    EXPECT_EQ(manager_watch::sweep_ended(), 0u);
    EXPECT_EQ(watch_rows(), 1);

    // A closed Manager hears nothing, but the row goes all the same.
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id IN ({}, {})", mgr, running));
    EXPECT_EQ(manager_watch::sweep_ended(), 0u);
    EXPECT_EQ(watch_rows(), 0);
}

// Its first notice is written to the file named by the variable; its second
// post hangs until the test kills it.
TEST(ManagerWatchChild, DISABLED_SweepWorker) {
    const char* told_file = std::getenv(kSweepWorker);
    if (!told_file) GTEST_SKIP() << "runs only as a worker of SweepKilledMidwayNeverTellsAManagerTwice";
    int posts = 0;
    agent_inbox::set_backend({[&](const agent_inbox::Message& m) -> Result<int64_t> {
                                  if (++posts == 2)
                                      for (;;) ::pause();
                                  std::ofstream(told_file, std::ios::app) << m.body << "\n--\n";
                                  return int64_t{posts};
                              },
                              {}});
    (void)manager_watch::sweep_ended();
    ::_exit(0);
}

// A sweep killed while posting leaves nothing for the next sweep to tell again.
TEST_F(ManagerWatch, SweepKilledMidwayNeverTellsAManagerTwice) {
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    std::vector<int64_t> agents;
    for (int i = 0; i < 5; ++i) {
        agents.push_back(session(fmt::format("a{}", i)));
        ASSERT_TRUE(manager_watch::on_agent_started(agents.back(), std::nullopt, true, "claude", "t", {}));
    }
    for (int64_t id : agents) sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", id));
    const auto told_file = m_dir / "told.txt";

    const pid_t child = spawn_sweep_worker(told_file);
    ASSERT_GT(child, 0);
    // The file appears when the worker opens it; its notice is whole once the "--" line is there.
    auto told_whole = [&] {
        std::ifstream in(told_file);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.ends_with("\n--\n");
    };
    for (int waited = 0; waited < 500 && !told_whole(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(told_whole());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next sweep resumes from the table: the killed one had taken every row.
    EXPECT_EQ(manager_watch::sweep_ended(), 0u);
    EXPECT_EQ(bodies_to(mgr).size(), 5u);  // only the five start notices of this process
    std::ifstream told(told_file);
    const std::string once((std::istreambuf_iterator<char>(told)), {});
    EXPECT_EQ(once, fmt::format("[brek-system] #{} a0's session has ended.\nNo reply needed.\n--\n", agents[0]));
    EXPECT_EQ(watch_rows(), 0);
}

TEST_F(ManagerWatch, AgentsAreToldTheirManagerOncePerManager) {
    const int64_t first = session("boss", "/work/shop", "manager", 100);
    const int64_t eng = session("eng");
    auto eng_row = [&] { return **load_session(eng); };
    EXPECT_TRUE(manager_notice::maybe_tell_manager(eng_row()));
    EXPECT_FALSE(manager_notice::maybe_tell_manager(eng_row()));
    auto c = memory_db();
    auto project = *c->query_int("SELECT project_id FROM tmux_sessions WHERE id = ?1", eng);
    EXPECT_EQ(bodies_to(eng).back(),
              fmt::format("[brek-system] **Your Manager:** boss, Manager P{0} of this project. Reach it with `converse "
                          "to_project_id: {0}`. Your reports go there, and your Manager answers each one.",
                          *project));
    // A newer Manager is news; blanks around "manager" make no Manager for this rule.
    const int64_t second = session("boss2", "/work/shop", "manager", 200);
    EXPECT_TRUE(manager_notice::maybe_tell_manager(eng_row()));
    sql(fmt::format("UPDATE tmux_sessions SET role = ' manager ' WHERE id = {}", eng));
    EXPECT_FALSE(manager_notice::maybe_tell_manager(eng_row()));  // already told of boss2
    EXPECT_EQ(bodies_to(eng).size(), 2u);
    (void)first;
    (void)second;
}

TEST_F(ManagerWatch, ProjectGettingAManagerTellsItsOpenSessionsOnlyAndMarksThemTold) {
    const int64_t a = session("a");
    const int64_t closed = session("b");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", closed));
    const int64_t mgr = session("boss", "/work/shop", "manager", 100);
    auto c = memory_db();
    const int64_t project = **c->query_int("SELECT project_id FROM tmux_sessions WHERE id = ?1", mgr);
    EXPECT_EQ(project_got_manager(project, **load_session(mgr)), 1u);
    EXPECT_EQ(bodies_to(a).size(), 1u);
    EXPECT_FALSE(manager_notice::maybe_tell_manager(**load_session(a)));
}

TEST(ManagerLine, NamesTheOwnManagerTheStandInOrNobody) {
    EffectiveManager own{row(5, "pm", 1, "active", "boss"), 3, false};
    own.manager.display_name = "";
    EXPECT_EQ(manager_notice::manager_line_from(3, own),
              "**Your Manager:** boss, Manager P3 of this project. Reach it with `converse to_project_id: 3`. Your "
              "reports go there, and your Manager answers each one.");
    EffectiveManager top{row(1, "manager", 1, "active", "brek"), 1, true};
    top.manager.display_name = "Brek";
    EXPECT_EQ(manager_notice::manager_line_from(3, top),
              "**Your Manager:** this project has no Manager of its own, so Brek, the top-level Manager (session Brek, "
              "P1), manages it. Reach it with `converse to_project_id: 3`: this project's ID reaches Brek now, and its "
              "own Manager once it has one. Your reports go there, and your Manager answers each one.");
    const std::string nobody =
        "**Your Manager:** no Manager is open for this project right now. Report to your delegator if you have one, "
        "else to the user.";
    EXPECT_EQ(manager_notice::manager_line_from(std::nullopt, own), nobody);
    EXPECT_EQ(manager_notice::manager_line_from(3, std::nullopt), nobody);
}
