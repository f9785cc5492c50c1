#include "goals/goals.h"

#include "central_stream/central_stream.h"
#include "journal/journal.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace brek {
namespace {

using goals::GoalActor;

constexpr GoalActor kManager{std::nullopt, true};
constexpr GoalActor kCreator{10, false};
constexpr GoalActor kOwner{20, false};
constexpr GoalActor kStranger{30, false};

class Goals : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_MEMORY_LAYERS", "1", 1);
        ::setenv("BREK_CENTRAL_STREAM", "1", 1);
        central_stream::detail::reset_switch_cache();
        {
            auto rw = session_log::shared_rw();
            ASSERT_TRUE(rw);
            ASSERT_TRUE(rw->conn().exec("INSERT INTO cs_projects (id, machine_id, path) VALUES (1, 'local', '/p')"));
        }
        goals::NewGoal g;
        g.title = "  Ship the beta ";
        g.done_when = " tests pass ";
        g.depends_on = {3, 7};
        g.report_every_min = 0;
        g.tags = {"#Voice UI", "release"};
        auto id = goals::add(1, g, kCreator.session_id, kOwner.session_id);
        ASSERT_TRUE(id) << id.error().message;
        m_id = *id;
    }
    void TearDown() override {
        ::unsetenv("BREK_MEMORY_LAYERS");
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
    }
    int64_t events() {
        auto rw = session_log::shared_rw();
        return **rw->conn().query_int("SELECT COUNT(*) FROM cs_goal_events WHERE goal_id = ?1", m_id);
    }
    std::string refusal(std::string_view status, const GoalActor& actor, std::optional<std::string> note = {}) {
        auto r = goals::transition(m_id, status, actor, note);
        return r ? "moved" : r.error().message;
    }
    int64_t m_id = 0;
};

TEST_F(Goals, AddedGoalsKeepTheirStoredForms) {
    auto g = **goals::get(m_id);
    EXPECT_EQ(goals::line(g),
              fmt::format("G-{} [open] Ship the beta \u2014 done when: tests pass \u2014 after G-3, G-7 \u2014 owner "
                          "#20 \u2014 tags: voice-ui, release",
                          m_id));
    EXPECT_EQ(g.report_every_min, 60);
    EXPECT_EQ(goals::id_with_tags(g), fmt::format("G-{} [voice-ui, release]", m_id));
    EXPECT_EQ(goals::label(m_id, std::string(" mac2 ")), fmt::format("G-{}@mac2", m_id));
    const auto json = goals::to_json(g).dump();
    EXPECT_TRUE(json.starts_with(fmt::format(R"({{"id":{},"project_id":1,"title":"Ship the beta","done_when":"tests pass",)"
                                             R"("depends_on":[3,7],"limits":null,"owner_session_id":20,)",
                                             m_id)))
        << json;
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(goals::add(1, goals::NewGoal{" "}, {}, {}).error().message, "goal: title is required");
    EXPECT_EQ(goals::list(1, false)->size(), 1u);
    EXPECT_EQ(goals::owned_by(20)->size(), 1u);
}

TEST_F(Goals, MovesFollowThePermissionRules) {
    const std::string id = fmt::format("G-{}", m_id);
    EXPECT_EQ(refusal("done", kManager), "unknown status 'done' (open|in_progress|blocked|reported_done|accepted|dropped)");
    EXPECT_EQ(refusal("open", kStranger), "moved");  // already open: unchanged, no event, even for a stranger
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(refusal("in_progress", kStranger), id + ": only its owner, its creator or the Manager can change it");
    EXPECT_EQ(refusal("dropped", kOwner),
              id + ": only the Manager (or the goal's creator when there is no Manager) can dropped it");
    EXPECT_EQ(refusal("blocked", kOwner, std::string("  ")),
              id + ": blocked needs a reason \u2014 what stops it and who holds that");
    EXPECT_EQ(refusal("blocked", kOwner, std::string(" waiting on keys ")), "moved");
    EXPECT_EQ((**goals::get(m_id)).blocked_reason, "waiting on keys");
    EXPECT_EQ(refusal("in_progress", kOwner), "moved");
    EXPECT_EQ((**goals::get(m_id)).blocked_reason, std::nullopt);
    EXPECT_EQ(refusal("open", kManager), id + ": a goal cannot go back to open; use in_progress");
    EXPECT_EQ(refusal("accepted", kManager), id + " is in_progress; only a reported_done goal can be accepted");

    // The Manager's report sets evidence but not the owner's report time.
    EXPECT_EQ(refusal("reported_done", kManager, std::string("")),
              id + ": reported_done needs evidence \u2014 one line: the test, the number or the commit");
    const auto owner_report = (**goals::get(m_id)).last_report_at;  // the owner's moves above
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec("UPDATE cs_goals SET last_report_at = 5"));
    }
    EXPECT_TRUE(owner_report);
    EXPECT_EQ(refusal("reported_done", kManager, std::string("ci green")), "moved");
    auto g = **goals::get(m_id);
    EXPECT_EQ(g.evidence, "ci green");
    EXPECT_EQ(g.last_report_at, 5);
    EXPECT_EQ(refusal("in_progress", kOwner), id + ": only the Manager or the goal's creator can reopen a reported goal");
    EXPECT_EQ(refusal("in_progress", kCreator), "moved");
    EXPECT_EQ(refusal("reported_done", kOwner, std::string("commit abc")), "moved");
    EXPECT_GT(*(**goals::get(m_id)).last_report_at, 5);

    // The done note went into the central-stream memory under the goal's slot.
    {
        auto rw = session_log::shared_rw();
        EXPECT_EQ(**rw->conn().query_int("SELECT COUNT(*) FROM cs_project_memory WHERE slot_key = ?1 AND "
                                         "superseded_by IS NULL",
                                         fmt::format("goal:G-{}", m_id)),
                  1);
    }

    EXPECT_EQ(refusal("accepted", kCreator), "moved");
    EXPECT_TRUE((**goals::get(m_id)).accepted_at);
    auto beats = *journal::list(1, 0);
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].headline, fmt::format("G-{} done: Ship the beta", m_id));
    EXPECT_EQ(beats[0].author, "goal ledger");
    EXPECT_EQ(beats[0].fields, R"({"accepted_by":"#10","done_when":"tests pass","evidence":"commit abc","owner":"#20"})");
    EXPECT_EQ(refusal("blocked", kManager, std::string("x")), id + " is accepted; only the Manager can reopen it (status in_progress)");
    EXPECT_EQ(refusal("in_progress", kOwner), id + " is accepted; only the Manager can reopen it (status in_progress)");
    EXPECT_EQ(refusal("in_progress", kManager), "moved");
    EXPECT_EQ(refusal("in_progress", kManager, {}), "moved");
    EXPECT_EQ(goals::transition(m_id + 5, "blocked", kManager, {}).error().message, fmt::format("no goal G-{}", m_id + 5));
}

TEST_F(Goals, TagsChangeOnlyForTheirPeople) {
    EXPECT_EQ(goals::set_tags(m_id, {"x"}, goals::TagModeKind::Add, kStranger).error().message,
              fmt::format("G-{}: only its owner, its creator or the Manager can tag it", m_id));
    auto g = *goals::set_tags(m_id, {"a", "b", "c", "d", "e", "f", "g"}, goals::TagModeKind::Add, kOwner);
    EXPECT_EQ(g.tags, (std::vector<std::string>{"voice-ui", "release", "a", "b", "c", "d", "e", "f"}));
    const double before = g.updated_at;
    g = *goals::set_tags(m_id, {"nope"}, goals::TagModeKind::Remove, kOwner);
    EXPECT_EQ(g.updated_at, before);
    g = *goals::set_tags(m_id, {"A", "release"}, goals::TagModeKind::Remove, kManager);
    EXPECT_EQ(g.tags, (std::vector<std::string>{"voice-ui", "b", "c", "d", "e", "f"}));
    g = *goals::set_tags(m_id, {}, goals::TagModeKind::Replace, kCreator);
    EXPECT_TRUE(g.tags.empty());
    EXPECT_EQ(goals::TagMode::parse(std::string("merge")).error().message, "unknown tags_mode 'merge' (add|replace|remove)");
    EXPECT_EQ(*goals::TagMode::parse(std::nullopt), goals::TagModeKind::Add);
}

TEST(GoalIds, ParsedFromFreeText) {
    EXPECT_EQ(goals::parse_ids("G-3, g-4 5"), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(goals::parse_ids("G-12,G-13"), (std::vector<int64_t>{12, 13}));
    EXPECT_TRUE(goals::parse_ids("none G-x").empty());
    EXPECT_EQ(goals::parse_ids("gg--7"), (std::vector<int64_t>{7}));
}

}  // namespace
}  // namespace brek

namespace brek {
namespace {

TEST(GoalsSchema, BuiltWithTheCentralStreamTables) {
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_TRUE(conn->table_exists("cs_goals"));
    EXPECT_TRUE(conn->table_exists("cs_goal_events"));
    const auto goal_columns = session_log::table_column_names(*conn, "cs_goals");
    EXPECT_EQ(goal_columns.back(), "owner_ref");
    for (const char* table : {"cs_project_memory", "cs_journal"}) {
        const auto cols = session_log::table_column_names(*conn, table);
        EXPECT_NE(std::find(cols.begin(), cols.end(), "tags"), cols.end()) << table;
    }
}

}  // namespace
}  // namespace brek

namespace brek {
namespace {

TEST(GoalsOwnedHere, OnlyAPeerCreatorsGoalIsManagedElsewhere) {
    auto local = session_log::insert_tmux_session("mgr", "local", std::nullopt, std::string("/p"));
    auto remote = session_log::insert_tmux_session("mgr2", "mac2", std::nullopt, std::string("/p"));
    ASSERT_TRUE(local && remote);
    goals::Goal g;
    EXPECT_TRUE(goals::owned_here(g));
    g.created_by_session_id = 999;  // no such row
    EXPECT_TRUE(goals::owned_here(g));
    g.created_by_session_id = *remote;
    EXPECT_TRUE(goals::owned_here(g));  // no fleet test: no peers
    goals::set_peer_test([](std::string_view machine) { return machine == "mac2"; });
    EXPECT_FALSE(goals::owned_here(g));
    g.created_by_session_id = *local;
    EXPECT_TRUE(goals::owned_here(g));
}

}  // namespace
}  // namespace brek
