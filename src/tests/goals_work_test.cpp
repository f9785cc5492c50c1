// Goals at work: reports read from plain text and applied for their owners,
// the plan, stale goals and the reminders to their creators, the user's moves
// from the application, and the project-fit advice.

#include "agent_inbox/agent_inbox.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "goals/goals.h"
#include "goals/plan.h"
#include "goals/reports.h"
#include "project_fit/project_fit.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace brek {
namespace {

using goals::GoalActor;

struct Parsed {
    std::string section;  // a line before, setting the section ("" for none)
    std::string line;
    std::vector<std::string> expected;  // "id kind machine" per mention
};

std::string describe(const goals::Mention& m) {
    return fmt::format("{} {} {}", m.goal_id, m.kind.value_or("-"), m.machine.value_or("-"));
}

TEST(GoalReports, MentionsTakeTheirKindFromTheWordsAroundThemOrTheSection) {
    const std::vector<Parsed> cases = {
        {"", "DONE G-12 all 41 tests pass", {"12 DONE -"}},
        {"", "G-7: blocked, waiting on G-6", {"7 FAIL -", "6 - -"}},
        {"## NEED", "- G-4 an answer from the user", {"4 NEED -"}},
        {"", "G-3 finished and G-5 done", {"3 DONE -", "5 DONE -"}},
        {"", "Finished G-3", {"3 - -"}},
        {"", "G-9@Studio done", {"9 DONE studio"}},
        {"", "xG-5 done", {}},
        {"", "G-x", {}},
        {"", "g-7", {"7 - -"}},
        {"", "G-99999999999999999999 done", {}},
        {"NOTES:", "G-2", {"2 - -"}},
        {"*NOTE:*", "G-2", {"2 NOTE -"}},
        {"", "G-3, G-4 & G-5 failed", {"3 - -", "4 - -", "5 FAIL -"}},
        {"", "done G-3, G-4 and G-5", {"3 DONE -", "4 DONE -", "5 DONE -"}},
        {"", "G-8@ done", {"8 - -"}},  // "@" without a machine ends the mention
        {"", "G-1 \u2014 fails on CI", {"1 FAIL -"}},
    };
    for (const auto& c : cases) {
        const auto text = c.section.empty() ? c.line : c.section + "\n" + c.line;
        std::vector<std::string> got;
        for (const auto& m : goals::parse_report(text))
            if (m.line == c.line) got.push_back(describe(m));
        EXPECT_EQ(got, c.expected) << c.line;
    }
    const auto m = goals::parse_report("  DONE G-1 ok \r\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].line, "DONE G-1 ok");

    goals::Mention studio{"", std::nullopt, std::string("studio"), 9};
    EXPECT_TRUE(goals::mention_is_ours(studio, std::string(" Studio ")));
    EXPECT_FALSE(goals::mention_is_ours(studio, std::string("air")));
    EXPECT_FALSE(goals::mention_is_ours(studio, std::nullopt));
    EXPECT_TRUE(goals::mention_is_ours(goals::Mention{"", std::nullopt, std::nullopt, 9}, std::nullopt));
}

class GoalsAtWork : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "1", 1);
        central_stream::detail::reset_switch_cache();
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw);
        ASSERT_TRUE(rw->conn().exec("INSERT INTO cs_projects (id, machine_id, path) VALUES (1, 'local', '/p')"));
        agent_inbox::set_send_backend([this](const agent_inbox::Message& m) -> Result<int64_t> {
            m_sent.push_back(m);
            return static_cast<int64_t>(m_sent.size());
        });
    }
    void TearDown() override {
        agent_inbox::set_send_backend({});
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
    }
    int64_t add(std::optional<int64_t> creator, std::optional<int64_t> owner, std::vector<int64_t> deps = {}) {
        goals::NewGoal g;
        g.title = fmt::format("goal {}", ++m_count);
        g.done_when = "tests pass";
        g.depends_on = std::move(deps);
        auto id = goals::add(1, g, creator, owner);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    goals::Goal goal(int64_t id) { return **goals::get(id); }
    void sql(const std::string& statement) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(statement)) << statement;
    }
    goals::ReportResult report(int64_t session, std::string_view text, std::optional<std::string> machine = {}) {
        auto rw = session_log::shared_rw();
        return goals::apply_report_as(rw->conn(), goals::SessionReporter{session}, text, machine,
                                      [](const goals::Goal&) { return true; });
    }
    int m_count = 0;
    std::vector<agent_inbox::Message> m_sent;
};

TEST_F(GoalsAtWork, ReportsMoveOnlyTheReportersOwnOpenGoals) {
    const auto a = add(10, 20);
    const auto b = add(10, 20);
    const auto other = add(10, 21);
    sql(fmt::format("UPDATE cs_goals SET last_report_at = 5 WHERE id = {}", b));

    // First mention of a goal counts; another owner's goal does not move.
    const auto done = report(20, fmt::format("DONE G-{} all 41 tests pass\nG-{} so far: parser\nNOTE: G-{} done\nDONE G-{} x",
                                             a, b, a, other));
    EXPECT_EQ(done, (goals::ReportResult{{a, "reported_done"}}));
    EXPECT_EQ(goal(a).evidence, fmt::format("DONE G-{} all 41 tests pass", a));
    EXPECT_EQ(goal(b).status, "in_progress");
    EXPECT_GT(*goal(b).last_report_at, 5);
    EXPECT_EQ(goal(other).status, "open");

    // "so far" keeps a DONE in progress; a repeat DONE only refreshes; FAIL blocks a reported goal.
    EXPECT_TRUE(report(20, fmt::format("DONE G-{} so far: lexer", b)).empty());
    EXPECT_EQ(goal(b).status, "in_progress");
    sql(fmt::format("UPDATE cs_goals SET last_report_at = 5 WHERE id = {}", a));
    EXPECT_TRUE(report(20, fmt::format("DONE G-{} again", a)).empty());
    EXPECT_GT(*goal(a).last_report_at, 5);
    EXPECT_EQ(report(20, fmt::format("## FAIL\n- G-{} flaky on CI", a)), (goals::ReportResult{{a, "blocked"}}));
    EXPECT_EQ(goal(a).blocked_reason, fmt::format("- G-{} flaky on CI", a));
    sql(fmt::format("UPDATE cs_goals SET last_report_at = 5 WHERE id = {}", a));
    EXPECT_TRUE(report(20, fmt::format("G-{} still looking", a)).empty());
    EXPECT_EQ(goal(a).status, "blocked");
    EXPECT_GT(*goal(a).last_report_at, 5);

    // Machine-named mentions: only on that Mac; apply_report_into never takes them.
    EXPECT_TRUE(report(20, fmt::format("DONE G-{}@studio ok", b), std::string("air")).empty());
    {
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(goals::apply_report_into(rw->conn(), 20, fmt::format("DONE G-{}@studio ok", b)).empty());
    }
    EXPECT_EQ(report(20, fmt::format("DONE G-{}@studio ok", b), std::string("Studio")),
              (goals::ReportResult{{b, "reported_done"}}));

    // Closed goals and ids in odd forms never move.
    sql(fmt::format("UPDATE cs_goals SET status = 'accepted' WHERE id = {}", b));
    EXPECT_TRUE(report(20, fmt::format("FAIL G-{} broke", b)).empty());
    EXPECT_EQ(goal(b).status, "accepted");
    EXPECT_TRUE(goals::apply_report(20, "nothing about goals here").empty());
}

TEST_F(GoalsAtWork, ARelayedReportMovesAGoalOnlyByItsOwnerReference) {
    const auto g = add(10, std::nullopt);
    sql(fmt::format("UPDATE cs_goals SET owner_ref = 'RELAY:Studio/42' WHERE id = {}", g));
    EXPECT_TRUE(goals::apply_report_remote("relay:studio/43", fmt::format("DONE G-{} ok", g)).empty());
    // A session of this Mac cannot report for a goal owned elsewhere, whatever its text says.
    EXPECT_TRUE(goals::apply_report(42, fmt::format("DONE G-{} relay:studio/42", g)).empty());
    EXPECT_EQ(goals::apply_report_remote(" relay:studio/42 ", fmt::format("DONE G-{} green", g)),
              (goals::ReportResult{{g, "reported_done"}}));
    auto rw = session_log::shared_rw();
    EXPECT_EQ(**rw->conn().query_int("SELECT COUNT(*) FROM cs_goal_events WHERE goal_id = ?1 AND by_session_id IS NULL "
                                     "AND to_status = 'reported_done'",
                                     g),
              1);
}

TEST_F(GoalsAtWork, AHugeReportMovesOnlyWhatItOwns) {
    const auto g = add(10, 20);
    std::string text;
    for (int i = 0; i < 10000; ++i) text += fmt::format("DONE G-{} padding padding padding padding padding\n", 100000 + i);
    text += fmt::format("DONE G-{} real\n", g);
    text.resize(std::max<size_t>(text.size(), 1 << 20), ' ');
    EXPECT_EQ(goals::apply_report(20, text), (goals::ReportResult{{g, "reported_done"}}));
}

TEST_F(GoalsAtWork, ThePlanWaitsForAcceptedDependencies) {
    const auto plan0 = goals::plan(1);
    ASSERT_TRUE(plan0);
    EXPECT_TRUE(plan0->ready.empty() && plan0->waiting.empty());
    const auto g1 = add(10, 20);
    const auto g2 = add(10, 20, {g1});
    const auto g3 = add(10, 20, {g2});
    const auto g4 = add(10, 20, {999});
    const auto g5 = add(10, 20);
    const auto g6 = add(10, 20);
    sql(fmt::format("UPDATE cs_goals SET status = 'accepted' WHERE id = {}", g1));
    sql(fmt::format("UPDATE cs_goals SET status = 'in_progress' WHERE id = {}", g2));
    sql(fmt::format("UPDATE cs_goals SET status = 'blocked' WHERE id = {}", g5));
    sql(fmt::format("UPDATE cs_goals SET status = 'reported_done' WHERE id = {}", g6));
    const auto p = *goals::plan(1);
    ASSERT_EQ(p.ready.size(), 1u);
    EXPECT_EQ(p.ready[0].id, g2);
    ASSERT_EQ(p.waiting.size(), 2u);
    EXPECT_EQ(p.waiting[0].first.id, g3);
    EXPECT_EQ(p.waiting[0].second, std::vector<int64_t>{g2});
    EXPECT_EQ(p.waiting[1].first.id, g4);
    EXPECT_EQ(p.waiting[1].second, std::vector<int64_t>{999});
    ASSERT_EQ(p.blocked.size(), 1u);
    EXPECT_EQ(p.blocked[0].id, g5);
    ASSERT_EQ(p.to_accept.size(), 1u);
    EXPECT_EQ(p.to_accept[0].id, g6);
}

TEST_F(GoalsAtWork, StaleGoalsAndTheirRemindersFollowTheInterval) {
    auto mgr = session_log::insert_tmux_session("mgr", "local", std::nullopt, std::string("/p"));
    ASSERT_TRUE(mgr);
    const auto late = add(*mgr, 20);
    const auto fresh = add(*mgr, 20);
    const auto self_owned = add(*mgr, *mgr);
    const auto remote = add(*mgr, std::nullopt);
    const double now = time::unix_now();
    sql(fmt::format("UPDATE cs_goals SET created_at = {} WHERE id IN ({}, {}, {})", now - 61 * 60, late, self_owned, remote));
    sql(fmt::format("UPDATE cs_goals SET created_at = {} WHERE id = {}", now - 59 * 60, fresh));
    sql(fmt::format("UPDATE cs_goals SET owner_ref = 'relay:studio/4' WHERE id = {}", remote));

    std::vector<int64_t> stale;
    const auto listed = goals::stale(1);
    ASSERT_TRUE(listed);
    for (const auto& g : *listed) stale.push_back(g.id);
    EXPECT_EQ(stale, (std::vector<int64_t>{late, self_owned}));

    EXPECT_EQ(goals::nudge_stale(), 1u);
    ASSERT_EQ(m_sent.size(), 1u);
    const auto& msg = m_sent[0];
    EXPECT_EQ(msg.to_session, "mgr");
    EXPECT_EQ(msg.to_session_id, *mgr);
    EXPECT_EQ(msg.kind, "system_nudge");
    EXPECT_EQ(msg.from_session, "brek");
    EXPECT_EQ(msg.body, fmt::format("[goals] No report inside the interval for:\n"
                                    "G-{} goal 1 (owner #20): 61 min since last report, interval 60 min\n"
                                    "G-{} goal 4 (owner relay:studio/4): 61 min since last report, interval 60 min\n"
                                    "Ask the owner for a report, or update the goal with `goals update`.",
                                    late, remote));
    // Not again within the interval; again once it has passed.
    EXPECT_EQ(goals::nudge_stale(), 0u);
    sql(fmt::format("UPDATE cs_goals SET last_nudged_at = {} WHERE id IN ({}, {})", now - 61 * 60, late, remote));
    EXPECT_EQ(goals::nudge_stale(), 1u);

    // A creator on a peer Mac that runs its own copy: that Mac reminds; nothing is sent or marked here.
    sql(fmt::format("UPDATE cs_goals SET last_nudged_at = NULL"));
    sql(fmt::format("UPDATE tmux_sessions SET machine_id = 'studio' WHERE id = {}", *mgr));
    goals::set_peer_test([](std::string_view machine) { return machine == "studio"; });
    m_sent.clear();
    EXPECT_EQ(goals::nudge_stale(), 0u);
    EXPECT_TRUE(m_sent.empty());
    {
        auto rw = session_log::shared_rw();
        EXPECT_EQ(**rw->conn().query_int("SELECT COUNT(*) FROM cs_goals WHERE last_nudged_at IS NOT NULL"), 0);
    }
    goals::set_peer_test(nullptr);
    // On the hub Mac while this Mac is not the hub: marked, not sent.
    goals::set_hub_elsewhere_test([](std::string_view machine) { return machine == "studio"; });
    EXPECT_EQ(goals::nudge_stale(), 0u);
    EXPECT_TRUE(m_sent.empty());
    goals::set_hub_elsewhere_test(nullptr);
    sql(fmt::format("UPDATE tmux_sessions SET machine_id = 'local' WHERE id = {}", *mgr));

    // A closed Manager gets nothing, but the group is marked all the same.
    sql(fmt::format("UPDATE cs_goals SET last_nudged_at = NULL"));
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", *mgr));
    EXPECT_EQ(goals::nudge_stale(), 0u);
    auto rw = session_log::shared_rw();
    EXPECT_EQ(**rw->conn().query_int("SELECT COUNT(*) FROM cs_goals WHERE last_nudged_at IS NULL AND id IN (?1, ?2)",
                                     late, remote),
              0);
}

TEST_F(GoalsAtWork, TheUsersMovesAreCheckedAndTellTheOwner) {
    auto owner = session_log::insert_tmux_session("eng", "local", std::nullopt, std::string("/p"));
    ASSERT_TRUE(owner);
    const auto g = add(10, *owner);
    const auto message = [](const Result<goals::Goal>& r) { return r ? std::string("ok") : r.error().message; };
    EXPECT_EQ(message(goals::user_action(g, "accept", {})), fmt::format("G-{} is open; only a reported_done goal can be accepted", g));
    EXPECT_EQ(message(goals::user_action(g, "approve", {})), "unknown action 'approve' (accept|send_back|drop)");
    EXPECT_EQ(message(goals::user_action(12345, "drop", {})), "no goal G-12345");
    sql(fmt::format("UPDATE cs_goals SET status = 'reported_done' WHERE id = {}", g));
    EXPECT_EQ(message(goals::user_action(g, "send_back", std::string("  "))),
              fmt::format("G-{}: say why it goes back, in one line", g));
    EXPECT_EQ(message(goals::user_action(g, "send_back", std::string(" the chart is empty "))), "ok");
    EXPECT_EQ(goal(g).status, "in_progress");
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].to_session, "eng");
    EXPECT_EQ(m_sent[0].body, fmt::format("[goal] G-{} \"goal 1\" was sent back by the user: the chart is empty. It is "
                                         "in_progress again; report when it is done.",
                                         g));
    m_sent.clear();

    // Accepting tells nobody, but the acceptance beat is written.
    sql(fmt::format("UPDATE cs_goals SET status = 'reported_done' WHERE id = {}", g));
    EXPECT_EQ(message(goals::user_action(g, "accept", {})), "ok");
    EXPECT_TRUE(m_sent.empty());
    {
        auto rw = session_log::shared_rw();
        EXPECT_EQ(**rw->conn().query_int("SELECT COUNT(*) FROM cs_journal WHERE tag = 'goal'"), 1);
    }
    EXPECT_EQ(message(goals::user_action(g, "drop", {})), fmt::format("G-{} is accepted; it is already closed", g));

    const auto all = *goals::owned_by(*owner);
    EXPECT_EQ(goals::close_hint(*owner, all),
              fmt::format("All goals of #{} are closed: close_session it (session_id {}) once it sits at an idle prompt.",
                          *owner, *owner));
    EXPECT_EQ(goals::close_hint(*owner, {}), std::nullopt);
    add(10, *owner);
    EXPECT_EQ(goals::close_hint(*owner, *goals::owned_by(*owner)), std::nullopt);
}

TEST(ProjectFit, ReasonsNeedTwoStrictThresholds) {
    project_fit::ProjectFit fit;
    fit.hours = 3;
    fit.agents = 2;
    fit.machines = 1;
    EXPECT_EQ(project_fit::reasons(fit, 1), (std::vector<std::string>{"about 3 hours of work", "2 agents"}));
    EXPECT_EQ(project_fit::advice(fit, 1, 7),
              "ask the user, in these words: \"This looks like a project (about 3 hours of work, 2 agents). Should it be "
              "a project, with its own Manager?\" Then record the answer with goals update id:7 "
              "project_decision:yes|no|later (and on a yes, start it with new_project).");
    EXPECT_NE(project_fit::advice(fit, 1, std::nullopt).find("goals update \u2026 project_decision"), std::string::npos);

    project_fit::ProjectFit edge{2.0, 1u, 1u, 3u, false, 1.0, 5.0, false};
    EXPECT_TRUE(project_fit::reasons(edge, 9).empty());  // the estimate's goals stand in for the count
    project_fit::ProjectFit recurring;
    recurring.recurring = true;
    recurring.deadline_days = 10;
    recurring.spend_usd = 6;
    recurring.deploy = true;
    EXPECT_EQ(project_fit::reasons(recurring, 0), (std::vector<std::string>{"it recurs", "about $6 to spend"}));
    project_fit::ProjectFit one;
    one.machines = 3;
    EXPECT_EQ(project_fit::advice(one, 0, 1), "");
    EXPECT_TRUE(project_fit::advice(std::nullopt, 0, std::nullopt).starts_with("for a new request, pass your rough"));

    EXPECT_EQ(project_fit::trim(2.50), "2.5");
    EXPECT_EQ(project_fit::trim(4.0), "4");
    EXPECT_EQ(project_fit::trim(0.5), "0.5");
    EXPECT_EQ(project_fit::decision_tag("  Yes "), "project-yes");
    EXPECT_EQ(project_fit::decision_tag("NOT NOW"), "project-later");
    EXPECT_EQ(project_fit::decision_tag("n"), "project-no");
    EXPECT_EQ(project_fit::decision_tag("maybe"), std::nullopt);
    EXPECT_EQ(project_fit::decision_tag(""), std::nullopt);
}

}  // namespace
}  // namespace brek
