#include "close_guard/close_guard.h"
#include "close_guard/screen.h"

#include "base/log.h"
#include "base/paths.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

using namespace brek;
using namespace brek::close_guard;

namespace {

using Reasons = std::vector<std::string>;

TEST(CloseGuardReasons, AgoRoundsHalfAwayFromZero) {
    const std::pair<double, const char*> cases[] = {
        {29, "just now"},        {30, "1 min ago"},       {90, "2 min ago"}, {119 * 60, "119 min ago"},
        {120 * 60, "2.0 h ago"}, {150 * 60, "2.5 h ago"}, {-50, "just now"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(ago(1e6, 1e6 - seconds), text) << seconds;
}

TEST(CloseGuardReasons, ReasonsComeInTheirOrder) {
    const double now = 1e6;
    CloseFacts f;
    f.created_at = now - 86400;
    f.last_input_event = now - 300;  // a message from another agent, no turn end since
    f.last_event = now - 300;
    EXPECT_EQ(
        refusals(f, now),
        (Reasons{"it is mid-turn", "it is not idle: it last worked 5 min ago (an idle close needs 2 h with nothing)"}));
    f.last_user_input = now - 300;
    EXPECT_EQ(refusals(f, now).front(), "the user typed or spoke to it 5 min ago");

    CloseFacts g;
    g.created_at = now - 43200 - 10;
    g.last_input_event = now - 43200;  // exactly 12 h: no longer mid-turn
    g.last_turn_end = now - 50000;
    EXPECT_EQ(refusals(g, now), Reasons{});

    CloseFacts busy;
    busy.created_at = now - 600;
    busy.started_for_user = true;
    busy.delegated_by = 7;
    busy.voice_at = now - 60;
    busy.voice_floor_held = true;
    busy.running_command = true;
    busy.pane_activity = now - 10;  // redraws while no turn runs are no work
    EXPECT_EQ(refusals(busy, now),
              (Reasons{"it holds the voice floor now",
                       "it was started 10 min ago for the user's own request (through session 7)",
                       "it is running a command", "output is still arriving",
                       "it is not idle: it last worked 10 min ago (an idle close needs 2 h with nothing)"}));
    busy.voice_floor_held = false;
    EXPECT_EQ(refusals(busy, now)[0], "it had the voice floor 1 min ago");
}

TEST(CloseGuardReasons, ScreenAndCallerFiltersAdjustTheReasons) {
    const Reasons r = {"the user typed or spoke to it 5 min ago", "it is mid-turn", "it is running a command",
                       "it was started 3 min ago for the user's own request (through session 2)",
                       "it is not idle: it last worked 3 min ago (an idle close needs 2 h with nothing)"};
    EXPECT_EQ(screen_refusals(r, true, "ignored").size(), r.size() - 1);
    EXPECT_EQ(screen_refusals(r, false, "machine far is not configured")[1],
              "it is mid-turn: machine far is not configured");
    EXPECT_EQ(screen_refusals(r, false, std::nullopt), r);
    EXPECT_EQ(activity_only(r), (Reasons{"it is mid-turn", "it is running a command"}));
    EXPECT_EQ(waive_for_owning_manager(r),
              (Reasons{"the user typed or spoke to it 5 min ago", "it is mid-turn", "it is running a command"}));
    EXPECT_TRUE(remote_screen_is_idle("\x1b[2J\x1b[H   \n \n"));
    EXPECT_FALSE(remote_screen_is_idle("$ make\ncompiling...\n"));
}

TEST(CloseGuardScreen, ShellsBelowThePane) {
    const auto table = screen::parse_process_table(
        "  1     0 init\n 10     1 tmux: server\n 20    10 node\n"
        " 30    20 bash\n 31    30 sleep\n 40    10 zsh\n garbage\n");
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[1].command, "tmux: server");
    EXPECT_TRUE(screen::running_command_under(20, table));   // bash below the agent
    EXPECT_FALSE(screen::running_command_under(30, table));  // sleep is no shell
    EXPECT_FALSE(screen::running_command_under(40, table));  // the pane's own shell does not count
    // A parent loop ends after its steps.
    EXPECT_FALSE(screen::running_command_under(99, screen::parse_process_table("5 6 bash\n6 5 bash\n")));
}

TEST(CloseGuardDecision, DecideCoversGrantsYesAndMemory) {
    const double now = 1e6;
    const Reasons busy = {"it is mid-turn"};
    const Reasons voice = {"it holds the voice floor now", "it is mid-turn"};
    EXPECT_EQ(decide({}, false, {}, {}, false, now).allowed, Allowed::Idle);
    EXPECT_EQ(decide(busy, false, {}, {}, true, now).allowed, Allowed::Handover);
    EXPECT_EQ(decide(voice, false, {}, {}, true, now).refusal,
              "refused: it holds the voice floor now; it is mid-turn. The user is on a voice call with this Manager. "
              "Brek moves the voice to you first and then asks you again to close it; do not close it before that.");
    EXPECT_EQ(decide(busy, false, {}, {}, false, now).refusal,
              "refused: it is mid-turn. Do not close a session the user is using. Ask the user whether to close it; "
              "only when the user answers yes in your pane, call close_session again with user_yes:true.");
    EXPECT_EQ(decide(busy, true, {}, {}, false, now).refusal,
              "refused: it is mid-turn. user_yes counts only for the user's answer after Brek refuses a close, so ask "
              "the user now and call again with user_yes:true once they say yes.");
    EXPECT_EQ(decide(busy, true, now - 60, now - 30, false, now).allowed, Allowed::UserYes);
    EXPECT_EQ(decide(voice, true, now - 60, now - 30, true, now).allowed, Allowed::UserYes);
    const std::string late =
        "refused: it is mid-turn. user_yes needs the user's own answer in your pane after this refusal, within 30 "
        "min; none was found. Ask the user, then call again.";
    EXPECT_EQ(decide(busy, true, now - 60, now - 90, false, now).refusal, late);  // answer before the refusal
    EXPECT_EQ(decide(busy, true, now - 60, std::nullopt, false, now).refusal, late);
    EXPECT_EQ(decide(busy, true, now - 1800, now - 10, false, now).refusal, late);  // refusal too old

    EXPECT_TRUE(brek_yes_is_fresh(now - 1800, now));
    EXPECT_FALSE(brek_yes_is_fresh(now - 1801, now));
    EXPECT_FALSE(brek_yes_is_fresh(std::nullopt, now));
    EXPECT_EQ(exception(true, 4, 4, false, false), Exception::ClosesItself);
    EXPECT_EQ(exception(true, 3, 4, true, true), Exception::BrekUserYes);
    EXPECT_EQ(exception(true, 3, 4, true, false), Exception::None);
    EXPECT_EQ(exception(false, 4, 4, true, true), Exception::None);
    EXPECT_EQ(exception(true, 0, 0, true, true), Exception::None);

    detail::forget_all();
    allow_handover_close(3, 4);
    EXPECT_TRUE(handover_allowed(3, 4, close_guard::now()));
    EXPECT_FALSE(handover_allowed(4, 3, close_guard::now()));
    EXPECT_FALSE(handover_allowed(3, 4, close_guard::now() + 86400));
    detail::forget_all();
    EXPECT_FALSE(handover_allowed(3, 4, close_guard::now()));
}

// A registry and a private tmux server: sessions, their events and panes.
class CloseGuardWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("BREK_CENTRAL_STREAM");
        ASSERT_TRUE(session_log::shared_rw());
        sql("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
            "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)");
        sql("CREATE TABLE IF NOT EXISTS agent_inbox (id INTEGER PRIMARY KEY, from_session TEXT, from_machine TEXT, "
            "to_session TEXT, to_machine TEXT, body TEXT, kind TEXT, status TEXT DEFAULT 'unread', reply_to INTEGER, "
            "meta TEXT, from_session_id INTEGER, to_session_id INTEGER, topic TEXT, created_at REAL, delivered_at "
            "REAL)");
        sql("CREATE TABLE IF NOT EXISTS cs_goals (id INTEGER PRIMARY KEY, project_id INTEGER, title TEXT, "
            "status TEXT, owner_session_id INTEGER, updated_at REAL)");
        detail::forget_all();
        set_voice_hold_probe({});
        log::set_observer([this](log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_logs.emplace_back(message);
        });
        m_now = now();
    }
    void TearDown() override {
        log::set_observer({});
        set_voice_hold_probe({});
        detail::forget_all();
    }

    void sql(const std::string& statement) {
        auto conn = session_log::memory_db();
        ASSERT_TRUE(conn) << conn.error().message;
        auto r = conn->exec(statement);
        ASSERT_TRUE(r) << r.error().message << " in " << statement;
    }
    // A session created `age` seconds ago.
    int64_t session(const std::string& tmux, double age, const std::string& role = "engineer",
                    const std::string& machine = "local") {
        auto id = session_log::insert_tmux_session(tmux, machine, "billing", "/work/billing");
        EXPECT_TRUE(id) << id.error().message;
        sql("UPDATE tmux_sessions SET role = '" + role + "', created_at = " + std::to_string(m_now - age) +
            " WHERE id = " + std::to_string(*id));
        return *id;
    }
    void event(const std::string& tmux, const std::string& kind, double age, const std::string& source = "app",
               const std::string& content = "", const std::string& machine = "local") {
        sql("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, content, timestamp) VALUES ('" +
            tmux + "', '" + machine + "', '" + kind + "', '" + source + "', '" + content + "', " +
            std::to_string(m_now - age) + ")");
    }
    void pane(const std::string& name, const std::string& script) {
        auto r = tmux::run({"new-session", "-d", "-s", name, "-x", "100", "-y", "30", script});
        ASSERT_TRUE(r) << r.error().message;
    }
    bool logged(std::string_view text) {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_logs.begin(), m_logs.end(), [&](const std::string& l) { return l == text; });
    }
    template <class F>
    static bool eventually(F f) {
        for (int i = 0; i < 250; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return f();
    }

    test::TmuxWorld m_world;  // first: HOME and the tmux socket of this test
    double m_now = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_logs;
};

constexpr const char* kIdleScreen =
    "printf '\\033[2J\\033[H\\342\\225\\255\\342\\224\\200\\342\\224\\200\\n\\342\\224\\202 > \\n"
    "\\342\\225\\260\\342\\224\\200\\342\\224\\200\\n  ? for shortcuts\\n'; while :; do sleep 1; done";
constexpr const char* kWorkingScreen =
    "while :; do printf '\\r* Thinking... (esc to interrupt) %s' $(date +%N); sleep 0.2; done";
// The trailing "true" keeps the pane's shell from replacing itself with bash.
constexpr const char* kRunningCommand = "printf 'running tests\\n'; bash -c 'sleep 60; true'; true";

}  // namespace

TEST_F(CloseGuardWorld, FactsIgnoreEventsOfAReusedNameAndSeeTheUsersRequest) {
    const int64_t mgr = session("mgr", 3600, "manager");
    event("mgr", "submit", 900);  // the user asked the Manager, 2 min before the engineer started
    const int64_t eng = session("eng", 780);
    sql("UPDATE tmux_sessions SET delegated_by = " + std::to_string(mgr) + " WHERE id = " + std::to_string(eng));
    event("eng", "mesh_in", 5000);  // an earlier session of the same name
    event("eng", "turn_end", 100);
    sql("INSERT INTO agent_inbox (from_session, to_session, to_session_id, kind, body, created_at, delivered_at) "
        "VALUES ('mgr', 'eng', " +
        std::to_string(eng) + ", 'message', 'hi', " + std::to_string(m_now - 400) + ", " + std::to_string(m_now - 50) +
        ")");
    sql("INSERT INTO agent_inbox (from_session, to_session, to_session_id, kind, body, created_at) "
        "VALUES ('voice', 'eng', " +
        std::to_string(eng) + ", 'voice_transcript', 'close it', " + std::to_string(m_now - 200) + ")");

    auto ro = session_log::shared_ro();
    ASSERT_TRUE(ro);
    auto f = facts_from_db(*ro, eng);
    ASSERT_TRUE(f && *f) << (f ? "no row" : f.error().message);
    EXPECT_FALSE((*f)->last_input_event);
    EXPECT_NEAR(*(*f)->last_turn_end, m_now - 100, 1e-3);
    EXPECT_NEAR(*(*f)->inbox_at, m_now - 50, 1e-3);
    EXPECT_NEAR(*(*f)->voice_at, m_now - 200, 1e-3);
    EXPECT_NEAR(*(*f)->last_user_input, m_now - 200, 1e-3);
    EXPECT_TRUE((*f)->started_for_user);
    EXPECT_EQ((*f)->delegated_by, mgr);
    EXPECT_EQ(refusals(**f, m_now)[2],
              "it was started 13 min ago for the user's own request (through session " + std::to_string(mgr) + ")");
    auto none = facts_from_db(*ro, 9999);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(check(9999, true, mgr, false, false).refusal, "no session row with id 9999");
}

TEST_F(CloseGuardWorld, RefusalThenTheUsersYesInTheCallersPane) {
    const int64_t target = session("eng", 20000);
    const int64_t caller = session("peer", 20000);
    event("eng", "submit", 300);

    auto first = check(target, true, caller, false, false);
    ASSERT_FALSE(first.is_allowed());
    EXPECT_TRUE(first.refusal.starts_with("refused: the user typed or spoke to it 5 min ago; it is mid-turn; "));
    EXPECT_TRUE(logged("close_guard: #" + std::to_string(target) + " by Some(" + std::to_string(caller) +
                       ") user_yes=false: " + first.refusal));
    const auto t0 = detail::remembered(caller, target);
    ASSERT_TRUE(t0);

    // A second refusal keeps the first one's time.
    EXPECT_FALSE(check(target, true, caller, true, false).is_allowed());
    EXPECT_EQ(detail::remembered(caller, target), t0);

    // The user says yes in the caller's own pane (typed in the app).
    sql("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, content, timestamp) VALUES "
        "('peer', 'local', 'submit', 'app', 'yes', " +
        std::to_string(now() + 0.5) + ")");
    auto yes = check(target, true, caller, true, false);
    EXPECT_EQ(yes.allowed, Allowed::UserYes) << yes.refusal;
    EXPECT_FALSE(detail::remembered(caller, target));

    // A restart forgets the refusal: the yes no longer counts.
    detail::forget_all();
    auto after_restart = check(target, true, caller, true, false);
    EXPECT_NE(after_restart.refusal.find("user_yes counts only for the user's answer after Brek refuses a close"),
              std::string::npos);
    EXPECT_TRUE(detail::remembered(caller, target));

    // 31 minutes after the refusal even a fresh answer is too late; the refusal is remembered anew.
    detail::remember_refusal(caller, target, now() - 1860);
    auto stale = check(target, true, caller, true, false);
    EXPECT_NE(stale.refusal.find("within 30 min; none was found"), std::string::npos) << stale.refusal;
    EXPECT_GT(*detail::remembered(caller, target), now() - 60);

    // Without a caller nothing is remembered.
    detail::forget_all();
    EXPECT_FALSE(check(target, false, 0, false, false).is_allowed());
    EXPECT_TRUE(logged("close_guard: #" + std::to_string(target) +
                       " by None user_yes=false: " + check(target, false, 0, false, false).refusal));
}

TEST_F(CloseGuardWorld, IdleSessionsCloseAndGrantsHandOver) {
    const int64_t idle = session("old", 3 * 3600);
    const int64_t busy = session("eng", 20000);
    const int64_t caller = session("new-mgr", 100, "manager");
    event("eng", "mesh_in", 60);
    EXPECT_EQ(check(idle, true, caller, false, false).allowed, Allowed::Idle);
    EXPECT_FALSE(check(busy, true, caller, false, false).is_allowed());
    allow_handover_close(caller, busy);
    EXPECT_EQ(check(busy, true, caller, false, false).allowed, Allowed::Handover);
    set_voice_hold_probe([busy](int64_t id) { return id == busy; });
    EXPECT_NE(check(busy, true, caller, false, false).refusal.find("The user is on a voice call with this Manager"),
              std::string::npos);
}

TEST_F(CloseGuardWorld, BrekManagersYesNeedsARecentWordAndAnIdleTarget) {
    const int64_t brek = session("brek", 9000, "manager");
    const int64_t target = session("eng", 20000);
    event("eng", "submit", 780);
    event("brek", "submit", 40 * 60);
    const std::string stale =
        "refused: user_yes needs the user to have typed or spoken to Brek in the last 30 min; ask the user, then call "
        "again.";
    EXPECT_EQ(check(target, true, brek, true, true).refusal, stale);
    EXPECT_EQ(check(target, false, 0, true, true).refusal, stale);
    event("brek", "mesh_in", 60, "voice", "[voice:transcript] yes close it");
    EXPECT_EQ(check(target, true, brek, true, true).refusal,
              "refused: it is mid-turn. The user said yes, but this session is working now; try again when it is "
              "idle.");
    EXPECT_TRUE(logged("close_guard: #" + std::to_string(target) + " by Brek Some(" + std::to_string(brek) +
                       ") with user_yes: working reasons [\"it is mid-turn\"]"));
    event("eng", "turn_end", 700);
    EXPECT_EQ(check(target, true, brek, true, true).allowed, Allowed::BrekUserYes);
    EXPECT_FALSE(detail::remembered(brek, target)) << "the Brek path leaves the memory alone";
}

TEST_F(CloseGuardWorld, ManagerRuleAndOwnershipThroughDelegationAndGoals) {
    const int64_t mgr = session("lead", 20000, "manager");
    const int64_t direct = session("direct", 20000);
    const int64_t mid = session("mid", 20000);
    const int64_t eng = session("eng", 20000);
    const int64_t other = session("other", 20000);
    auto delegate = [&](int64_t id, int64_t by) {
        sql("UPDATE tmux_sessions SET delegated_by = " + std::to_string(by) + " WHERE id = " + std::to_string(id));
    };
    delegate(direct, mgr);
    delegate(mid, other);
    delegate(eng, mid);
    auto rec = session_log::load_session(eng);
    ASSERT_TRUE(rec && *rec);
    const int64_t project = *(*rec)->project_id;
    const auto manager = project_manager_of(project);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->session_id, mgr);
    EXPECT_EQ(manager_rule(manager, mgr, eng, "eng"), std::nullopt);
    EXPECT_EQ(manager_rule(manager, other, eng, "eng"),
              "refused: only this project's Manager closes its sessions; ask lead to close it. Send: converse "
              "to_project_id=" +
                  std::to_string(project) + " message=\"Please close session " + std::to_string(eng) +
                  " (eng) if it is finished.\"");
    EXPECT_EQ(manager_rule(std::nullopt, other, eng, "eng"), std::nullopt);

    auto ro = session_log::shared_ro();
    ASSERT_TRUE(ro);
    EXPECT_TRUE(manager_owns(*ro, *manager, direct));
    EXPECT_FALSE(manager_owns(*ro, *manager, eng));
    EXPECT_FALSE(manager_owns_by_chain(*ro, *manager, eng)) << "mid still works and owns no goal";
    sql("INSERT INTO cs_goals (status, owner_session_id) VALUES ('accepted', " + std::to_string(mid) + ")");
    EXPECT_TRUE(manager_owns(*ro, *manager, mid)) << "every goal of mid is finished";
    EXPECT_TRUE(manager_owns_by_chain(*ro, *manager, eng));
    sql("INSERT INTO cs_goals (status, owner_session_id) VALUES ('in_progress', " + std::to_string(mid) + ")");
    EXPECT_FALSE(manager_owns_by_chain(*ro, *manager, eng));
    sql("UPDATE tmux_sessions SET status = 'closed' WHERE id = " + std::to_string(mid));
    EXPECT_TRUE(manager_owns_by_chain(*ro, *manager, eng));
    // A chain that leaves the project does not count.
    sql("UPDATE tmux_sessions SET project_id = NULL WHERE id = " + std::to_string(mid));
    EXPECT_FALSE(manager_owns_by_chain(*ro, *manager, eng));
    // A loop in the chain ends the walk.
    sql("UPDATE tmux_sessions SET project_id = " + std::to_string(project) +
        ", status = 'active' WHERE id = " + std::to_string(mid));
    delegate(mid, eng);
    sql("DELETE FROM cs_goals");
    EXPECT_FALSE(manager_owns_by_chain(*ro, *manager, eng));
    // A chain of more than 16 sessions ends unowned even when the Manager sits at its end.
    std::vector<int64_t> chain;
    for (int i = 0; i < 18; ++i) chain.push_back(session("c-" + std::to_string(i), 20000));
    delegate(chain[0], mgr);
    for (size_t i = 1; i < chain.size(); ++i) delegate(chain[i], chain[i - 1]);
    EXPECT_FALSE(manager_owns_by_chain(*ro, *manager, chain.back()));
    EXPECT_TRUE(manager_owns_by_chain(*ro, *manager, chain[10]));

    EXPECT_EQ(resolve_caller(true, mgr), mgr);
    EXPECT_EQ(resolve_caller(true, 0), std::nullopt);
    EXPECT_EQ(resolve_caller(false, mgr), std::nullopt);
}

TEST_F(CloseGuardWorld, IdlePromptWaivesIdleTimeForTheOwningManagerOnly) {
    const int64_t mgr = session("lead", 20000, "manager");
    const int64_t eng = session("eng", 20000);
    const int64_t other = session("other", 20000);
    sql("UPDATE tmux_sessions SET delegated_by = " + std::to_string(mgr) + " WHERE id = " + std::to_string(eng));
    event("eng", "mesh_in", 20 * 60);
    pane("eng", kIdleScreen);
    ASSERT_TRUE(eventually([] {
        auto shot = tmux::run({"capture-pane", "-p", "-t", "=eng:"});
        return shot && shot->find("for shortcuts") != std::string::npos;
    }));
    auto by_owner = check(eng, true, mgr, false, false);
    EXPECT_EQ(by_owner.allowed, Allowed::Idle) << by_owner.refusal;
    EXPECT_TRUE(
        logged("close_guard: #" + std::to_string(eng) + " pane is an idle agent prompt; its redraws are not output"));
    auto by_other = check(eng, true, other, false, false);
    EXPECT_EQ(by_other.refusal.rfind("refused: it is not idle: it last worked 20 min ago", 0), 0u) << by_other.refusal;
}

TEST_F(CloseGuardWorld, WorkingPaneAndCommandsBelowItRefuse) {
    const int64_t eng = session("eng", 20000);
    const int64_t cmd = session("cmd", 20000);
    const int64_t caller = session("peer", 20000);
    pane("eng", kWorkingScreen);
    pane("cmd", kRunningCommand);
    ASSERT_TRUE(eventually([] {
        auto shot = tmux::run({"capture-pane", "-p", "-t", "=eng:"});
        return shot && shot->find("esc to interrupt") != std::string::npos;
    }));
    auto working = check(eng, true, caller, false, false);
    EXPECT_NE(working.refusal.find("output is still arriving"), std::string::npos) << working.refusal;
    ASSERT_TRUE(eventually([&] {
        return check(cmd, true, caller, false, false).refusal.find("it is running a command") != std::string::npos;
    }));
}

TEST_F(CloseGuardWorld, UnconfiguredMachineExplainsTheTurnInProgress) {
    const int64_t far = session("eng", 20000, "engineer", "far");
    const int64_t caller = session("peer", 20000);
    event("eng", "mesh_in", 600, "mesh", "", "far");
    auto d = check(far, true, caller, false, false);
    EXPECT_TRUE(d.refusal.starts_with("refused: it is mid-turn: machine far is not configured; it is not idle"))
        << d.refusal;
}

TEST_F(CloseGuardWorld, ScreenOfAnotherMachineIsReadOverSsh) {
    BREK_REQUIRE_SSHD(m_world);
    const auto far = m_world.remote("far");
    auto dir = paths::app_support_dir();
    ASSERT_TRUE(dir);
    nlohmann::json machine = {
        {"id", "far"}, {"host", far.host}, {"user", far.user}, {"identityFile", far.identity_file.value_or("")}};
    if (far.port) machine["port"] = *far.port;
    nlohmann::json config;
    config["machines"] = nlohmann::json::array({machine});
    std::ofstream(*dir / "config.json") << config.dump();
    const int64_t idle = session("eng", 20000, "engineer", "far");
    const int64_t gone = session("gone", 20000, "engineer", "far");
    const int64_t caller = session("peer", 20000);
    event("eng", "mesh_in", 600, "mesh", "", "far");
    event("gone", "mesh_in", 600, "mesh", "", "far");
    // The far machine's tmux is this test's own server, reached through sshd on loopback.
    pane("eng", kIdleScreen);
    ASSERT_TRUE(eventually([] {
        auto shot = tmux::run({"capture-pane", "-p", "-t", "=eng:"});
        return shot && shot->find("for shortcuts") != std::string::npos;
    }));
    auto d = check(idle, true, caller, false, false);
    EXPECT_TRUE(d.refusal.starts_with("refused: it is not idle")) << d.refusal;
    EXPECT_TRUE(logged("close_guard: #" + std::to_string(idle) + " on far is at an idle prompt"));
    auto unread = check(gone, true, caller, false, false);
    EXPECT_TRUE(unread.refusal.starts_with("refused: it is mid-turn: its screen on far could not be read ("))
        << unread.refusal;
}
