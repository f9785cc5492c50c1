#include "process.h"
#include "scheduler/script.h"
#include "scheduler/tasks.h"
#include "scheduler/tick.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tests/registry_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

using namespace brek;
using namespace brek::scheduler;
using brek::testing::RegistryTest;

namespace {

class ScheduledTasks : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        tick_services().clear();
    }
    void TearDown() override {
        tick_services().clear();
        RegistryTest::TearDown();
    }

    int64_t add(NewScheduled t) {
        auto conn = session_log::shared_rw();
        EXPECT_TRUE(conn);
        auto id = add_into(conn->conn(), t);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    NewScheduled task(std::string text, std::string when, double now = now_s()) {
        auto w = parse_when(when, now);
        EXPECT_TRUE(w) << w.error().message;
        NewScheduled t;
        t.task = std::move(text);
        t.when_text = when;
        t.repeat = w->repeat;
        t.target_kind = "manager";
        t.next_run = w->first_run;
        return t;
    }
    Scheduled get(int64_t id) {
        auto conn = session_log::shared_rw();
        auto row = get_into(conn->conn(), id);
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : Scheduled{};
    }
    std::vector<Scheduled> claim(double now) {
        auto conn = session_log::shared_rw();
        auto got = claim_due_into(conn->conn(), now);
        EXPECT_TRUE(got) << got.error().message;
        return got.value_or(std::vector<Scheduled>{});
    }
    int64_t session(const std::string& name, const std::string& role = "engineer",
                    std::optional<std::string> project = std::nullopt) {
        auto id = session_log::insert_tmux_session(name, "local", project ? std::optional<std::string>("app") : std::nullopt,
                                                    project);
        EXPECT_TRUE(id) << id.error().message;
        if (role != "engineer") EXPECT_TRUE(session_log::set_session_role(name, "local", role));
        return id.value_or(0);
    }
};

}  // namespace

TEST_F(ScheduledTasks, OldTablesGainTheNewColumnsAndKeepTheirRows) {
    sql("CREATE TABLE scheduled_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, task TEXT NOT NULL, when_text TEXT NOT "
        "NULL, repeat TEXT NOT NULL, target_kind TEXT NOT NULL, target_session_id INTEGER, target_project TEXT, "
        "created_by INTEGER, next_run REAL, last_run REAL, last_result TEXT, active INTEGER NOT NULL DEFAULT 1, "
        "created_at REAL NOT NULL)");
    sql("INSERT INTO scheduled_tasks (task, when_text, repeat, target_kind, next_run, created_at) "
        "VALUES ('old', '9am', 'once', 'manager', 5, 1)");
    const auto old = get(1);
    EXPECT_EQ(old.task, "old");
    EXPECT_FALSE(old.script);
    EXPECT_FALSE(old.paused);
}

TEST_F(ScheduledTasks, PauseResumeRemoveAndNewTimes) {
    const double now = now_s();
    auto daily = task("stand-up", "every day 09:00", now - 3 * 86400);
    daily.next_run = now - 2 * 86400;  // two days back
    const int64_t d = add(daily);
    const int64_t once = add(task("ping", "in -5 minutes", now));
    auto conn = session_log::shared_rw();
    auto& c = conn->conn();

    EXPECT_EQ(set_paused_into(c, d, false, now), false);  // not paused
    EXPECT_EQ(set_paused_into(c, d, true, now), true);
    EXPECT_EQ(set_paused_into(c, d, true, now), false);
    EXPECT_EQ(set_paused_into(c, d, false, now), true);
    auto row = get_into(c, d);
    ASSERT_TRUE(row && *row);
    EXPECT_GT(*(*row)->next_run, now);
    EXPECT_LE(*(*row)->next_run, now + 86400);

    // A once task keeps its past time on resume, so the next tick runs it.
    const double once_time = *(*get_into(c, once))->next_run;
    EXPECT_TRUE(*set_paused_into(c, once, true, now));
    EXPECT_TRUE(*set_paused_into(c, once, false, now));
    EXPECT_EQ(*(*get_into(c, once))->next_run, once_time);

    // A refused text leaves the row as it was; a finished task names itself.
    auto refused = set_when_into(c, d, "every 30 seconds", now);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("could not read when 'every 30 seconds'"));
    EXPECT_EQ((*get_into(c, d))->when_text, "every day 09:00");
    auto moved = set_when_into(c, d, "  every 2 hours ", now);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*get_into(c, d))->repeat, "every 7200");
    EXPECT_EQ((*get_into(c, d))->when_text, "every 2 hours");

    EXPECT_EQ(*remove_into(c, d), true);
    EXPECT_EQ(*remove_into(c, d), false);
    EXPECT_EQ(*remove_into(c, 0), false);
    EXPECT_EQ(*remove_into(c, -1), false);
    EXPECT_EQ(*set_paused_into(c, d, true, now), false);
    EXPECT_EQ(set_when_into(c, d, "9am", now).error(), fmt::format("schedule #{} is not active", d));
    EXPECT_EQ(set_when_into(c, 0, "9am", now).error(), "schedule #0 is not active");
}

TEST_F(ScheduledTasks, AnAgentsScriptWaitsForTheUser) {
    const int64_t agent = session("eng-1");
    auto t = task("check disk", "every hour");
    t.script = "df -h";
    t.created_by = agent;
    t.requested_by = Changer::session(agent);
    const int64_t id = add(t);
    auto held = get(id);
    EXPECT_TRUE(held.paused);
    EXPECT_TRUE(held.script_held);
    EXPECT_TRUE(claim(now_s() + 7200).empty());

    auto conn = session_log::shared_rw();
    // The agent cannot release it; the user's resume does.
    EXPECT_EQ(*set_paused_into(conn->conn(), id, false, now_s(), Changer::session(agent)), false);
    EXPECT_EQ(*set_paused_into(conn->conn(), id, false, now_s(), Changer::user()), true);
    const auto released = *get_into(conn->conn(), id);
    EXPECT_FALSE(released->script_held);
    EXPECT_FALSE(released->paused);

    // The same script from the user is stored ready.
    auto mine = task("check disk", "every hour");
    mine.script = "df -h";
    auto ready = *add_into(conn->conn(), mine);
    EXPECT_FALSE((*get_into(conn->conn(), ready))->paused);
}

TEST_F(ScheduledTasks, OnlyTheCreatorAProjectManagerOrTheUserMayChangeATask) {
    const int64_t creator = session("eng-1", "engineer", "/w/app");
    const int64_t other = session("eng-2", "engineer", "/w/app");
    const int64_t manager = session("mgr", "manager", "/w/app");
    const int64_t stranger = session("mgr-b", "manager", "/w/other");
    auto t = task("deploy", "in 5 minutes");
    t.target_kind = "session";
    t.target_session_id = creator;
    t.created_by = creator;
    const int64_t id = add(t);
    const auto row = get(id);
    auto conn = session_log::shared_rw();
    EXPECT_TRUE(*may_change(conn->conn(), row, Changer::user()));
    EXPECT_TRUE(*may_change(conn->conn(), row, Changer::session(creator)));
    EXPECT_TRUE(*may_change(conn->conn(), row, Changer::session(manager)));
    EXPECT_FALSE(*may_change(conn->conn(), row, Changer::session(other)));
    EXPECT_FALSE(*may_change(conn->conn(), row, Changer::session(stranger)));
}

TEST_F(ScheduledTasks, ListsForSettingsAndToday) {
    const int64_t eng = session("eng-1", "engineer", "/w/app");
    auto a = task("a", "in 10 minutes");
    a.target_kind = "session";
    a.target_session_id = eng;
    a.created_by = eng;
    const int64_t ia = add(a);
    auto b = task("b", "in 5 minutes");
    b.target_kind = "project";
    b.target_project = "/Users/me/code/app/";
    const int64_t ib = add(b);
    {
        auto conn = session_log::shared_rw();
        ASSERT_TRUE(*set_paused_into(conn->conn(), ib, true, now_s()));
    }
    auto s = settings_json();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["id"], ia);  // unpaused first
    EXPECT_EQ(s[0]["target"], fmt::format("eng-1 (session {})", eng));
    EXPECT_EQ(s[0]["made_by"], "eng-1");
    EXPECT_EQ(s[0]["repeat"], "Once");
    EXPECT_EQ(s[1]["target"], "Manager of ");
    EXPECT_EQ(s[1]["made_by"], nullptr);

    // A once task that ran today stays on Today after it finished.
    claim(now_s() + 3600);
    auto today = today_json();
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0]["id"], ib);  // still active (paused)
    EXPECT_EQ(today[1]["id"], ia);
    EXPECT_EQ(today[1]["active"], false);
    EXPECT_EQ(today[1]["next_run"], nullptr);
}

TEST_F(ScheduledTasks, TheClaimMovesEachDueTaskOnceAndRunsAMissedRepeatOnce) {
    const double t0 = 1'800'000'000.0;
    auto hourly = task("hourly", "every hour", t0);
    hourly.next_run = t0;  // planned 02:00 of some day
    const int64_t h = add(hourly);
    auto once = task("once", "in 1 minutes", t0);
    const int64_t o = add(once);
    auto later = task("later", "in 9 hours", t0);
    add(later);

    // Asleep for three hours and twenty minutes.
    const double woke = t0 + 3 * 3600 + 1200;
    auto due = claim(woke);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].id, h);
    EXPECT_EQ(*due[0].next_run, t0);  // as it was before the claim
    EXPECT_EQ(*get(h).next_run, t0 + 4 * 3600);
    EXPECT_EQ(*get(h).last_run, woke);
    EXPECT_FALSE(get(o).active);
    EXPECT_FALSE(get(o).next_run);
    EXPECT_TRUE(claim(woke + 1).empty());
}

// Claimers are the test binary run again, not forks: a fork taken while
// another thread holds SQLite's lock can hang.
namespace {

constexpr const char* kClaimChild = "BREK_TEST_SCHED_CLAIM";

pid_t spawn_claimer(const std::string& mode) {
    process::Command c(std::filesystem::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=ScheduleChild.DISABLED_Claimer").arg("--gtest_also_run_disabled_tests").env(kClaimChild, mode);
    auto pid = process::spawn(c, {-1, -1, -1});
    return pid ? *pid : -1;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(ScheduleChild, DISABLED_Claimer) {
    const char* mode = std::getenv(kClaimChild);
    if (!mode) GTEST_SKIP() << "runs only as a claimer of the claim tests";
    std::vector<Scheduled> due;
    {
        auto conn = session_log::shared_rw();
        if (!conn) ::_exit(3);
        auto claimed = claim_due_into(conn->conn(), 1'800'000'000.0);
        if (!claimed) ::_exit(4);
        due = std::move(*claimed);
    }
    std::ofstream out(paths::home() / fmt::format("claimed-{}.txt", ::getpid()));
    for (const auto& t : due) out << t.id << "\n";
    out.close();
    // Killed between the claim and the delivery, as a crash or a power cut would.
    if (std::string(mode) == "kill") ::kill(::getpid(), SIGKILL);
    ::_exit(0);
}

TEST_F(ScheduledTasks, ProcessesClaimEachDueTaskOnceAndAKillAfterTheClaimLosesNoMove) {
    const double t0 = 1'800'000'000.0;
    for (int i = 0; i < 40; ++i) {
        auto t = task("t" + std::to_string(i), i == 0 ? "in 1 minutes" : "every hour", t0);
        t.next_run = t0 - i;
        add(t);
    }
    const pid_t a = spawn_claimer("claim");
    const pid_t b = spawn_claimer("kill");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(wait_status(a), 0);
    const int killed = wait_status(b);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    std::multiset<int64_t> ids;
    for (const auto& f : std::filesystem::directory_iterator(m_dir))
        if (f.path().filename().string().starts_with("claimed-")) {
            std::ifstream in(f.path());
            for (int64_t id; in >> id;) ids.insert(id);
        }
    EXPECT_EQ(ids.size(), 40u);
    for (int64_t id = 1; id <= 40; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
    // Whoever claimed them, the moves stand: the once task is finished, the repeats lie ahead.
    EXPECT_FALSE(get(1).active);
    for (int64_t id = 2; id <= 40; ++id) EXPECT_GT(*get(id).next_run, t0) << id;
    EXPECT_TRUE(claim(t0).empty());
}

TEST_F(ScheduledTasks, DeliveryGoesToTheTargetOrALiveManager) {
    const int64_t eng = session("eng-1", "engineer", m_dir.string());
    const int64_t mgr = session("mgr", "manager", m_dir.string());
    const size_t before = sent().size();
    std::set<int64_t> live = {eng, mgr};
    std::vector<int64_t> workers;
    tick_services().set(TickServices{
        [&](const session_log::TmuxSessionRecord& r) { return live.count(r.id) > 0; },
        [&](int64_t id, const std::string&, const std::string&) { workers.push_back(id); },
        {},
        {}});

    auto t = task("read the gmail summary", "in 1 minutes");
    t.target_kind = "session";
    t.target_session_id = eng;
    t.created_by = eng;
    t.script = "  echo hello; echo oops >&2; exit 3  ";
    const int64_t id = add(t);
    auto claimed = claim(now_s() + 120);
    ASSERT_EQ(claimed.size(), 1u);
    const std::string result = fire(claimed[0]);
    EXPECT_EQ(result, fmt::format("sent to session {} (inbox #{}) (script exit 3)", eng, before + 1));
    EXPECT_EQ(get(id).last_result, result);
    ASSERT_EQ(sent().size(), before + 1);
    const auto m = sent().back();
    EXPECT_EQ(m.from_session, "brek");
    EXPECT_EQ(m.kind, "system_nudge");
    EXPECT_EQ(m.to_session_id, eng);
    EXPECT_TRUE(m.body.starts_with(
        fmt::format("[scheduled #{} \u00b7 Once \u00b7 set by session {}] read the gmail summary\n\n(Mail: ", id, eng)))
        << m.body;
    EXPECT_NE(m.body.find("\n\nScript `echo hello; echo oops >&2; exit 3` exited 3; last 10 bytes of output:\n```\n"
                          "hello\noops\n```"),
              std::string::npos)
        << m.body;
    EXPECT_EQ(workers, std::vector<int64_t>{eng});

    // The target's agent is gone: its project's Manager gets it, with the note.
    live.erase(eng);
    auto again = claim(now_s() + 120);
    ASSERT_TRUE(again.empty());
    auto t2 = task("mailbox check", "in 1 minutes");
    t2.target_kind = "session";
    t2.target_session_id = eng;
    add(t2);
    auto c2 = claim(now_s() + 120);
    ASSERT_EQ(c2.size(), 1u);
    EXPECT_EQ(fire(c2[0]), fmt::format("sent to session {} (inbox #{})", mgr, before + 2));
    const auto m2 = sent().back();
    EXPECT_EQ(m2.body.find("(Mail:"), std::string::npos);  // mailbox is one word
    EXPECT_TRUE(m2.body.ends_with(fmt::format("\n\n(Sent to you because session {} has no live agent.)", eng)));

    // Nobody live: skipped, and the script still ran.
    live.clear();
    std::filesystem::create_directories(manager_path());
    auto t3 = task("x", "in 1 minutes");
    t3.script = "true";
    add(t3);
    auto c3 = claim(now_s() + 120);
    ASSERT_EQ(c3.size(), 1u);
    EXPECT_EQ(fire(c3[0]), "skipped: no live manager (script exit 0)");
}

TEST_F(ScheduledTasks, AnEndedAppPassRetiresItsTask) {
    tick_services().set(TickServices{{}, {}, [](const std::string& app) -> Result<std::optional<std::string>> {
                                         if (app == "quiet") return std::optional<std::string>{};
                                         return fail("the pass of " + app + " is over");
                                     },
                                     {}});
    const int64_t quiet = add(task("[app-pass:quiet] look", "every hour"));
    const int64_t over = add(task("[app-pass:old] look", "every hour"));
    auto due = claim(now_s() + 7200);
    ASSERT_EQ(due.size(), 2u);
    for (const auto& t : due) fire(t);
    EXPECT_EQ(get(quiet).last_result, "skipped: nothing new in quiet");
    EXPECT_EQ(get(over).last_result, "retired: the pass of old is over");
    EXPECT_FALSE(get(over).active);
    EXPECT_TRUE(get(quiet).active);
    EXPECT_FALSE(logged_containing("sent to session"));
}

// ---- the script runner

TEST(ScriptRunner, OutcomesAndTheirTexts) {
    using namespace std::chrono_literals;
    auto big = run_script("head -c 10000000 /dev/zero | tr '\\0' 'x'; printf '   \\n'", std::nullopt, 10s);
    auto* e = std::get_if<Exited>(&big.value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->output, std::string(4092, 'x'));  // the last 4,096 bytes, trailing blanks removed
    EXPECT_EQ(big.summary(), "script exit 0");

    auto quiet = run_script("exit 3", std::nullopt, 10s);
    EXPECT_EQ(quiet.summary(), "script exit 3");
    EXPECT_EQ(script_section("exit 3", quiet), "\n\nScript `exit 3` exited 3; (no output)");

    auto killed = run_script("kill -9 $$", std::nullopt, 10s);
    EXPECT_EQ(killed.summary(), "script killed by a signal");
    EXPECT_EQ(script_section("k", killed), "\n\nScript `k` was killed by a signal; (no output)");

    auto missing = run_script("cat /no/such/file; echo after", std::nullopt, 10s);
    auto* m = std::get_if<Exited>(&missing.value);
    ASSERT_TRUE(m);
    EXPECT_NE(m->output.find("No such file"), std::string::npos);
    EXPECT_TRUE(m->output.ends_with("after"));

    auto nowhere = run_script("true", std::filesystem::path("/no/such/folder"), 10s);
    EXPECT_EQ(nowhere.summary(), "script could not start");
    EXPECT_TRUE(script_section("true", nowhere).starts_with("\n\nScript `true` could not start: "));

    std::string buf = "abcdef";
    keep_tail(buf, 4);
    EXPECT_EQ(buf, "cdef");
}

TEST(ScriptRunner, RunsInTheTaskFolderWithoutOurVariables) {
    using namespace std::chrono_literals;
    ::setenv("BREK_SESSION_ID", "42", 1);
    ::setenv("GITHUB_TOKEN", "secret", 1);
    auto r = run_script("pwd; echo \"[$BREK_SESSION_ID][$GITHUB_TOKEN][$HOME]\"", std::filesystem::path("/tmp"), 10s);
    ::unsetenv("BREK_SESSION_ID");
    ::unsetenv("GITHUB_TOKEN");
    auto* e = std::get_if<Exited>(&r.value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->output, std::string("/tmp\n[][][") + std::getenv("HOME") + "]");
}

TEST(ScriptRunner, ATimedOutScriptTakesItsWholeGroupWithIt) {
    using namespace std::chrono_literals;
    const auto pidfile = std::filesystem::temp_directory_path() / ("sched-grandchild-" + std::to_string(::getpid()));
    const auto start = std::chrono::steady_clock::now();
    auto r = run_script("sleep 300 & echo $! > " + pidfile.string() + "; echo started; sleep 300", std::nullopt, 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    auto* t = std::get_if<TimedOut>(&r.value);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->output, "started");
    EXPECT_EQ(r.summary(), "script timed out after 1 s");
    EXPECT_LT(took, 4s);
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    in >> grandchild;
    std::filesystem::remove(pidfile);
    ASSERT_GT(grandchild, 0);
    // Gone, or at most a zombie waiting for its reaper.
    bool gone = false;
    for (int i = 0; i < 40 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, comm, state;
        gone = !(stat >> pid >> comm >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

TEST(ScriptRunner, ABackgroundChildHoldingThePipeDoesNotHoldTheRun) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_script("sleep 300 & echo done", std::nullopt, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto* e = std::get_if<Exited>(&r.value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->output, "done");
}
