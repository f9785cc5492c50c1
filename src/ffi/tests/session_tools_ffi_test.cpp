#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

class FlatSessionTools : public ::testing::Test {
protected:
    brek::testing::TestHome m_home;
};

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

TEST_F(FlatSessionTools, AnswersRefusalsAsJsonAndBadInputAsNullOrMinusOne) {
    ASSERT_EQ(brek_rename_tmux_session(1, "opens the database"), 0);
    EXPECT_EQ(take(brek_resolve_project_manager(nullptr)), "<null>");
    EXPECT_EQ(take(brek_resolve_project_manager("no such project")), "<null>");
    EXPECT_EQ(brek_promote_project_manager(nullptr, "local"), -1);
    EXPECT_EQ(brek_promote_project_manager("nobody", "local"), -1);
    EXPECT_EQ(take(brek_close_session_by_id(4242)), "{\"error\":\"no session row with id 4242\"}");
    EXPECT_EQ(take(brek_resume_session_by_id(4242)), "{\"error\":\"no session row with id 4242\"}");
    EXPECT_EQ(nlohmann::json::parse(take(brek_answer_promotion("0123456789abcdef", 1)))["code"], "bad_token");
    auto sidebar = nlohmann::json::parse(take(brek_fleet_sidebar()));
    EXPECT_TRUE(sidebar["self"].is_string());
    EXPECT_TRUE(sidebar["groups"].is_array());
}

}  // namespace
