// The Health app through its tool: values checked before anything is made,
// the app created on the first log, the recent days listed without creating
// it, and an older copy upgraded once at launch.

#include "health/health.h"
#include "screens/screens.h"
#include "tests/support/screens_world.h"

#include "base/paths.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace brek;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using brek::testing::error_of;

fs::path test_root() { return brek::testing::screens_root(); }

// A fixed moment: 2026-11-17, mid-morning local time.
int64_t morning() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 10;
    tm.tm_mday = 17;
    tm.tm_hour = 9;
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}

std::string call(const json& args) {
    auto r = health::tool_in(test_root(), args, morning());
    return r ? *r : "ERR " + r.error().message;
}

}  // namespace

TEST(HealthApp, BadValuesSaveNothingAndMakeNothing) {
    struct Case {
        json args;
        std::string answer;
    } cases[] = {
        {json::object(), "ERR health log: give `sleep`, `water` or `text`. Nothing was saved."},
        {{{"sleep", 25}}, "ERR health log: sleep must be between 0 and 24"},
        {{{"sleep", "30 hours"}}, "ERR health log: could not read sleep from \"30 hours\"; give a number between 0 and 24"},
        {{{"water", "a lot"}}, "ERR health log: could not read water from \"a lot\"; give a number between 0 and 10"},
        {{{"sleep", true}}, "ERR health log: sleep must be a number or words"},
        {{{"day", "2026-13-01"}, {"sleep", 7}}, "ERR health log: \"2026-13-01\" is not a day; use YYYY-MM-DD"},
        {{{"text", "a lot"}},
         "ERR health log: could not read sleep or water from \"a lot\". Nothing was saved. Ask for hours of sleep (0 to "
         "24) and litres of water (0 to 10)."},
        {{{"action", "remove"}}, "ERR health: unknown action 'remove' (log, list)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.args), c.answer) << c.args.dump();
    EXPECT_FALSE(fs::exists(test_root() / "health"));

    // Listing never creates the app.
    const json listed = json::parse(call({{"action", "list"}, {"days", 0}}));
    EXPECT_EQ(listed["days"].size(), 1u);
    EXPECT_EQ(listed["days"][0], json({{"day", "2026-11-17"}, {"sleep_h", nullptr}, {"water_l", nullptr}, {"source", nullptr}}));
    EXPECT_TRUE(listed["sleep_7_day_average"].is_null());
    EXPECT_EQ(listed["with_an_entry"], 0);
    EXPECT_EQ(json::parse(call({{"action", "list"}, {"days", 500}}))["of"], 60);
    EXPECT_EQ(json::parse(call({{"action", "list"}, {"days", 7.0}}))["of"], 14);
    EXPECT_FALSE(fs::exists(test_root() / "health"));
}

TEST(HealthApp, LoggingMakesTheAppAndKeepsOneRowADay) {
    const json first = json::parse(call({{"sleep", 6.5}}));
    EXPECT_EQ(first, json({{"saved", {{"day", "2026-11-17"}, {"sleep_h", 6.5}, {"source", "Brek"}, {"water_l", nullptr}}},
                           {"say", "Saved: 6.5 h of sleep for 2026-11-17."}}));
    auto config = screens::read_config_in(test_root(), "health");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, "Health");
    EXPECT_EQ(config->voice, std::vector<std::string>{"open health"});
    EXPECT_NE(brek::testing::slurp(test_root() / "health/layout.json").find("Add or fix a day"), std::string::npos)
        << "the full view, not the plain fallback";

    const json second = json::parse(call({{"water", 2}, {"day", " 2026-11-17 "}}));
    EXPECT_EQ(second["saved"]["sleep_h"], 6.5);
    EXPECT_EQ(second["saved"]["water_l"], 2);
    EXPECT_EQ(second["say"], "Saved: 2 L of water for 2026-11-17.");

    // Words, with an explicit value winning over what the words say.
    const json words = json::parse(call({{"text", "about six and a half, and 2 litres"}, {"sleep", 7}, {"day", "2026-11-16"}}));
    EXPECT_EQ(words["saved"]["sleep_h"], 7);
    EXPECT_EQ(words["saved"]["water_l"], 2);
    (void)call({{"sleep", 8}, {"day", "2026-11-15"}});

    const json listed = json::parse(call({{"action", "list"}}));
    EXPECT_EQ(listed["of"], 14);
    EXPECT_EQ(listed["days"][0]["day"], "2026-11-17");
    EXPECT_EQ(listed["sleep_7_day_average"], 7.2);  // 6.5, 7 and 8
    EXPECT_EQ(listed["sleep_nights_in_average"], 3);
    EXPECT_EQ(listed["with_an_entry"], 3);
}

TEST(HealthApp, AnOlderCopyIsUpgradedOnce) {
    screens::CreateSpec old;
    old.id = "health";
    old.config.name = "Health";
    old.config.icon = "heart";
    old.config.refresh = "on-open";
    old.config.notifications = json::array({{{"id", "sleep"}, {"style", "yes_no"}, {"title", "Slept well?"}, {"at", "08:30"}}});
    old.html = "";
    old.layout = R"({"type":"page","title":"Health","children":[{"type":"table","title":"Days","query":"SELECT day FROM days","columns":[{"key":"day"}]}]})";
    old.init_sql = "CREATE TABLE days (day TEXT PRIMARY KEY, sleep_h REAL, water_l REAL, source TEXT, updated_at INTEGER);";
    ASSERT_TRUE(screens::create_in(test_root(), old));
    (void)call({{"sleep", 7}});

    auto upgraded = health::upgrade_in(test_root());
    ASSERT_TRUE(upgraded) << upgraded.error().message;
    EXPECT_TRUE(*upgraded);
    auto config = screens::read_config_in(test_root(), "health");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config->agent_pass, health::agent_pass_json());
    ASSERT_EQ(config->notifications->size(), 3u);
    EXPECT_EQ((*config->notifications)[1]["id"], "water");
    EXPECT_EQ((*config->notifications)[2]["id"], "meal");
    auto schema = screens::exec_in(test_root(), "health", "SELECT count(*) FROM meals", {}, "agent");
    EXPECT_TRUE(schema) << error_of(schema);
    EXPECT_NE(brek::testing::slurp(test_root() / "health/layout.json").find("Add or fix a day"), std::string::npos);
    EXPECT_EQ(json::parse(call({{"action", "list"}, {"days", 1}}))["days"][0]["sleep_h"], 7) << "the data stays";

    const std::string before = brek::testing::slurp(test_root() / "health/screen.json");
    EXPECT_FALSE(*health::upgrade_in(test_root()));
    EXPECT_EQ(brek::testing::slurp(test_root() / "health/screen.json"), before);
    EXPECT_FALSE(*health::upgrade_in(test_root() / "nowhere"));
}

TEST(HealthApp, ToolReachesAgentsThroughTheTable) {
    const json definition = health::tool_definition();
    EXPECT_EQ(definition["name"], "health");
    EXPECT_EQ(definition["inputSchema"]["properties"]["action"]["enum"], json::array({"log", "list"}));
    EXPECT_FALSE(definition["inputSchema"]["properties"]["sleep"].contains("type"));
    EXPECT_TRUE(health::valid_day("2026-02-31"));
    EXPECT_FALSE(health::valid_day("2026-2-31"));
    EXPECT_FALSE(health::valid_day("2026-00-10"));
}
