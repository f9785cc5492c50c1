#include "delegation_ledger/delegation_ledger.h"

#include "central_stream/central_stream.h"
#include "delegation/delegation.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace brek {
namespace {

using json = nlohmann::json;

class DelegationLedger : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "1", 1);
        central_stream::detail::reset_switch_cache();
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw);
        ASSERT_TRUE(rw->conn().exec("INSERT INTO cs_projects (id, machine_id, path) VALUES (1, 'local', '/p')"));
        delegation_ledger::install();
    }
    void TearDown() override {
        delegation::services_hook().clear();
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
    }
};

TEST_F(DelegationLedger, GoalObjectsAreReadAsTheGoalsToolReadsThem) {
    struct Case {
        json in;
        const char* error;
    } refused[] = {
        {json::array(), "each goal needs a 'title'"},
        {{{"title", "  "}, {"done_when", "x"}}, "each goal needs a 'title'"},
        {{{"title", " Ship "}}, "goal 'Ship' needs 'done_when' — the check that proves it done"},
        {{{"title", "Ship"}, {"done_when", 3}}, "goal 'Ship' needs 'done_when' — the check that proves it done"},
    };
    for (const auto& c : refused) EXPECT_EQ(delegation_ledger::new_goal_from(c.in).error().message, c.error) << c.in;

    auto g = delegation_ledger::new_goal_from({{"title", " Ship "},
                                               {"done_when", " green "},
                                               {"depends_on", json::array({4, "G-9 and G-10", true})},
                                               {"tags", "a, b"},
                                               {"limits", 5}});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->title, "Ship");
    EXPECT_EQ(g->done_when, "green");
    EXPECT_EQ(g->depends_on, (std::vector<int64_t>{4, 9}));
    EXPECT_EQ(g->tags, (std::vector<std::string>{"a", " b"}));
    EXPECT_FALSE(g->limits);
    EXPECT_EQ(delegation_ledger::new_goal_from({{"title", "x"}, {"done_when", "y"}, {"depends_on", "G-3, 4"}})->depends_on,
              (std::vector<int64_t>{3, 4}));
}

TEST_F(DelegationLedger, ABriefsGoalsAreCreatedWholeOrNotAtAllAndListedForTheEngineer) {
    auto s = *delegation::services_hook().get();
    // A malformed second goal refuses the lot before the first is written.
    auto bad = s.create_goals(1, json::array({{{"title", "a"}, {"done_when", "b"}}, {{"title", "c"}}}), 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "goal 'c' needs 'done_when' — the check that proves it done");
    auto listed = goals::list(1, true);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    auto ids = s.create_goals(1, json::array({{{"title", "a"}, {"done_when", "b"}}, {{"title", "c"}, {"done_when", "d"}}}), 5);
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(ids->size(), 2u);
    const std::string block = s.goals_block({(*ids)[0], 424242, (*ids)[1]}, std::string(" studio "));
    EXPECT_TRUE(block.starts_with("\n\nGOALS (ledger ids — report against these)\nLOOK FIRST: ")) << block;
    EXPECT_NE(block.find(fmt::format("\nG-{}@studio [open] a — done when: b\n", (*ids)[0])), std::string::npos) << block;
    EXPECT_NE(block.find(fmt::format("\nG-{}@studio [open] c", (*ids)[1])), std::string::npos);
    EXPECT_EQ(block.find("424242"), std::string::npos);
    EXPECT_TRUE(block.ends_with("`goals list` shows where each one stands."));
    EXPECT_EQ(s.goals_block({}, std::nullopt), "");

    s.set_goal_owner((*ids)[0], 77);
    EXPECT_EQ((**goals::get((*ids)[0])).owner_session_id, 77);
    s.drop_goal((*ids)[1], 5, "delegate spawn failed");
    EXPECT_EQ((**goals::get((*ids)[1])).status, "dropped");
    EXPECT_EQ(s.goal_title((*ids)[1]), "c");
}

}  // namespace
}  // namespace brek
