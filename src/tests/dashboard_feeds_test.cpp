// Open goals, recent messages, card names and voice owner references.

#include "dashboard_feeds/dashboard_feeds.h"
#include "owner_ref_match/owner_ref_match.h"
#include "registry_fixture.h"
#include "session_target/alias.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace brek::dashboard_feeds {
namespace {

using nlohmann::json;

class DashboardFeedsTest : public testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        sql("CREATE TABLE IF NOT EXISTS cs_goals (id INTEGER PRIMARY KEY, title TEXT, status TEXT, project_id INTEGER, "
            "owner_session_id INTEGER, created_by_session_id INTEGER, done_when TEXT, blocked_reason TEXT, "
            "updated_at REAL, tags TEXT)");
        sql("CREATE TABLE IF NOT EXISTS cs_goal_events (id INTEGER PRIMARY KEY, goal_id INTEGER, by_session_id INTEGER)");
        sql("CREATE TABLE IF NOT EXISTS agent_inbox (id INTEGER PRIMARY KEY, from_session TEXT, from_machine TEXT, "
            "to_session TEXT, to_machine TEXT, body TEXT, kind TEXT, status TEXT DEFAULT 'unread', reply_to INTEGER, "
            "meta TEXT, from_session_id INTEGER, to_session_id INTEGER, topic TEXT, created_at REAL)");
    }
};

TEST(GoalSessions, OwnerFirstThenOthersSortedWithoutOwnerCreatorOrRepeats) {
    EXPECT_EQ(goal_sessions(5, 9, {9, 3, 5, 3, 0}), (std::vector<int64_t>{5, 3}));
    EXPECT_EQ(goal_sessions(std::nullopt, std::nullopt, {4, -1, 2}), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(goal_sessions(0, std::nullopt, {0, 1}), (std::vector<int64_t>{1}));
}

TEST_F(DashboardFeedsTest, OpenGoalsInStatusOrderWithTagsOwnersAndSessions) {
    sql("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/p', 'Payments')");
    sql("INSERT INTO tmux_sessions (id, tmux_name, machine_id, created_at, display_name) VALUES "
        "(5, 'pay-1', 'local', 0, 'Payment fixer')");
    sql("INSERT INTO cs_goals VALUES "
        "(1, 'ship it', 'in_progress', 1, 5, 9, 'tests pass', NULL, 100, 'ui,,voice ,'), "
        "(2, 'old', 'accepted', 1, 5, 9, NULL, NULL, 500, ''), "
        "(3, 'stuck', 'blocked', NULL, NULL, NULL, NULL, 'waiting on keys', 50, NULL), "
        "(4, 'done?', 'reported_done', NULL, 77, NULL, NULL, NULL, 10, 'a'), "
        "(5, 'newer stuck', 'blocked', NULL, NULL, NULL, NULL, NULL, 60, NULL), "
        "(6, 'idea', 'proposed', NULL, NULL, NULL, NULL, NULL, 999, NULL), "
        "(7, 'gone', 'dropped', NULL, NULL, NULL, NULL, NULL, 999, NULL)");
    sql("INSERT INTO cs_goal_events (goal_id, by_session_id) VALUES (1, 9), (1, 3), (1, 5), (1, 3), (1, NULL), (1, 0)");

    auto goals = open_goals();
    ASSERT_TRUE(goals) << goals.error().message;
    std::vector<int64_t> ids;
    for (const auto& g : *goals) ids.push_back(g["id"].get<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{4, 5, 3, 1, 6}));

    const json& ship = (*goals)[3];
    EXPECT_EQ(ship["project"], "Payments");
    EXPECT_EQ(ship["owner"], "Payment fixer");
    EXPECT_EQ(ship["done_when"], "tests pass");
    EXPECT_TRUE(ship["blocked_reason"].is_null());
    EXPECT_EQ(ship["tags"], json::array({"ui", "voice "}));
    EXPECT_EQ(ship["owner_session_id"], 5);
    EXPECT_EQ(ship["session_ids"], json::array({5, 3}));

    const json& stuck = (*goals)[2];
    EXPECT_EQ(stuck["project"], "");
    EXPECT_EQ(stuck["owner"], "");
    EXPECT_EQ(stuck["tags"], json::array());
    EXPECT_TRUE(stuck["owner_session_id"].is_null());
    EXPECT_EQ(stuck["blocked_reason"], "waiting on keys");

    char* text = to_c(*goals);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(json::parse(text).size(), 5u);
    std::free(text);
}

TEST_F(DashboardFeedsTest, RecentMessagesNewestFirstWithCardNames) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'local', 'billing', '/b', 0, 0)");
    sql("INSERT INTO tmux_sessions (id, tmux_name, machine_id, project_id, created_at, display_name, name_source) "
        "VALUES (1, 'billing-1', 'local', 1, 0, 'Billing Manager', 'manager'), "
        "(2, 'billing-2', 'local', 1, 0, 'billing fix invoice totals', 'auto')");
    sql("INSERT INTO agent_inbox (id, from_session, to_session, body, kind, status, reply_to, from_session_id, "
        "to_session_id, created_at) VALUES "
        "(1, 'billing-1', 'billing-2', 'first', 'message', 'read', NULL, 1, 2, 100), "
        "(2, 'billing-2', 'billing-1', 'second', 'message', 'unread', 1, 2, 1, 200), "
        "(3, 'system', 'billing-1', 'an event', 'event', 'unread', NULL, NULL, 1, 300), "
        "(4, 'phone', 'someone', 'from outside', 'message', 'unread', NULL, NULL, NULL, 200)");

    auto messages = recent_messages(10);
    ASSERT_TRUE(messages) << messages.error().message;
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ((*messages)[0]["id"], 4);  // same time: higher id first
    EXPECT_EQ((*messages)[1]["id"], 2);
    EXPECT_EQ((*messages)[2]["id"], 1);

    const json& outside = (*messages)[0];
    EXPECT_TRUE(outside["from_id"].is_null());
    EXPECT_EQ(outside["from_alias"], "phone");
    EXPECT_EQ(outside["to_alias"], "someone");
    EXPECT_EQ(outside["from_project"], "");

    const json& second = (*messages)[1];
    EXPECT_EQ(second["from_id"], 2);
    EXPECT_EQ(second["from_alias"], "invoice totals");  // short alias: project word, generic word dropped
    EXPECT_EQ(second["to_alias"], "billing manager");  // chosen name: full alias
    EXPECT_EQ(second["from_project"], "billing");
    EXPECT_EQ(second["reply_to"], 1);
    EXPECT_EQ(second["status"], "unread");
    EXPECT_EQ(second["body"], "second");

    auto newest = recent_messages(0);
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 1u);
    EXPECT_EQ((*newest)[0]["id"], 4);
}

TEST_F(DashboardFeedsTest, MissingTablesFailAndTheJsonFunctionsGiveEmptyLists) {
    sql("DROP TABLE agent_inbox");
    EXPECT_FALSE(recent_messages(5));
    char* text = to_c({});
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "[]");
    std::free(text);
}

TEST(CardName, ChosenNamesUseTheFullAliasOthersTheShortOne) {
    EXPECT_EQ(card_name("Release Captain", "web", "web-1", std::string("agent")), "release captain");
    EXPECT_EQ(card_name("!!!", "web", "web-1", std::string("project")), "web-1");  // empty full alias falls back
    EXPECT_EQ(card_name("web fixLoginBug now", "web", "web-3", std::nullopt), "login bug");
    EXPECT_EQ(card_name("", "", "tmux-name", std::nullopt), "tmux-name");
}

TEST(Alias, WordsTrimmingAndShortAliases) {
    EXPECT_EQ(session_target::alias::tokens("fixLoginBug v2Beta HTTPServer billing-api --x--"),
              (std::vector<std::string>{"fix", "login", "bug", "v2", "beta", "httpserver", "billing-api", "x"}));
    EXPECT_EQ(session_target::alias::trim("alpha-beta-gamma-delta"), "alpha-beta");
    EXPECT_EQ(session_target::alias::trim("averyveryverylongword-x"), "averyveryverylon");
    EXPECT_EQ(session_target::alias::trim("abcdefghijklmnop-q"), "abcdefghijklmnop");
    EXPECT_EQ(session_target::alias::short_alias("the test session", "", "fallback"), "test session");
    EXPECT_EQ(session_target::alias::short_alias("web", "web", "web-7"), "web-7");
    EXPECT_EQ(session_target::alias::short_alias("", "", ""), "");
}

TEST(OwnerRef, ParseSplitsAtTheFirstSlashAndLastAt) {
    auto ref = owner_ref_match::parse("studio/a@b@-17");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->machine, "studio");
    EXPECT_EQ(ref->native_id, "a@b");
    EXPECT_EQ(ref->created, -17);
    ref = owner_ref_match::parse("m/x/y@+5");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->native_id, "x/y");
    EXPECT_EQ(ref->created, 5);
    for (const char* bad : {"studio/$3@", "/$3@5", "studio/@5", "studio$3@5", "studio/$3@5x", "studio/$3@+", "m/n@ 5",
                            "m/n@99999999999999999999"})
        EXPECT_FALSE(owner_ref_match::parse(bad)) << bad;
}

TEST(OwnerRef, PickPrefersTheSameMachineAndRefusesToGuess) {
    using owner_ref_match::CandidateRow;
    const int64_t t = 1700000000;
    const std::vector<CandidateRow> rows = {
        {1, "local", "$3", t, true},
        {2, "mini", "$3", t, true},
        {3, "air", "$3", t, true},
        {4, "local", "$3", t, false},
    };
    const std::string ref = fmt::format("studio/$3@{}", t);
    EXPECT_EQ(owner_ref_match::pick(rows, ref, std::string("studio")), 1);
    EXPECT_EQ(owner_ref_match::pick(rows, fmt::format("mini/$3@{}", t), std::nullopt), 2);
    // Named by a machine none of the rows has: three open rows on other machines is no answer.
    EXPECT_FALSE(owner_ref_match::pick(rows, ref, std::nullopt));
    const std::vector<CandidateRow> two_elsewhere = {{2, "mini", "$3", t, true}, {3, "air", "$3", t, true}};
    EXPECT_FALSE(owner_ref_match::pick(two_elsewhere, ref, std::string("studio")));
    const std::vector<CandidateRow> one_elsewhere = {{2, "mini", "$3", t, true}, {4, "local", "$3", t, false}};
    EXPECT_EQ(owner_ref_match::pick(one_elsewhere, ref, std::string("studio")), 2);
    EXPECT_FALSE(owner_ref_match::pick(rows, "garbage", std::nullopt));
}

TEST_F(DashboardFeedsTest, OwnerReferenceResolvesAgainstTheRegistry) {
    sql("INSERT INTO tmux_sessions (id, tmux_name, machine_id, created_at, status, tmux_native_id, tmux_created_at) "
        "VALUES (11, 'a', 'local', 0, 'active', '$3', 1700000000), (12, 'b', 'mini', 0, 'closed', '$3', 1700000000)");
    EXPECT_EQ(owner_ref_match::resolve("studio/$3@1700000000", std::string("studio")), 11);
    EXPECT_FALSE(owner_ref_match::resolve("mini/$4@1700000000", std::nullopt));
}

}  // namespace
}  // namespace brek::dashboard_feeds
