// The schedule's, the phone link's and the channel feed's flat functions in a fresh home folder.

#include "brek.h"
#include "tests/home_fixture.h"
#include "tests/support/python_sql.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::mutex g_mutex;
std::vector<std::string> g_told;

class ScheduleFlat : public ::testing::Test {
protected:
    static json take(char* text) {
        EXPECT_NE(text, nullptr);
        auto value = json::parse(text ? text : "null");
        brek_free_string(text);
        return value;
    }
    std::string sql(const std::string& script) {
        return brek::testing::python_sql(m_home.data_dir() / "sessions.db", script);
    }
    brek::testing::TestHome m_home;
};

}  // namespace

TEST_F(ScheduleFlat, TheSettingsWindowListsChangesPausesAndRemoves) {
    EXPECT_EQ(take(brek_schedule_settings_json()), json::array());  // creates the table too
    EXPECT_EQ(take(brek_schedule_today_json()), json::array());
    const double now = static_cast<double>(std::time(nullptr));
    sql("c.execute(\"INSERT INTO scheduled_tasks (task, when_text, repeat, target_kind, next_run, active, created_at, "
        "paused) VALUES ('stand-up', 'every day 09:00', 'days 127 09:00', 'manager', " +
        std::to_string(now - 2 * 86400) + ", 1, 1, 1)\")\n"
        "c.execute(\"INSERT INTO scheduled_tasks (task, when_text, repeat, target_kind, next_run, active, created_at) "
        "VALUES ('ping', 'in 5 minutes', 'once', 'manager', " + std::to_string(now + 300) + ", 1, 1)\")");

    auto list = take(brek_schedule_settings_json());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["task"], "ping");  // unpaused first
    EXPECT_EQ(list[1]["repeat"], "Every day 09:00");
    EXPECT_EQ(list[1]["target"], "Manager");

    EXPECT_EQ(brek_schedule_set_paused(1, 1), 0);  // already paused
    EXPECT_EQ(brek_schedule_set_paused(1, 0), 1);
    const double next = take(brek_schedule_settings_json())[1]["next_run"].get<double>();
    EXPECT_GT(next, now);
    EXPECT_LE(next, now + 86400 + 3600);

    const auto refused = take(brek_schedule_set_when(2, "every 30 seconds"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("could not read when 'every 30 seconds'"));
    const auto empty = take(brek_schedule_set_when(2, nullptr));
    EXPECT_TRUE(empty["error"].get<std::string>().starts_with("could not read when ''"));
    const auto moved = take(brek_schedule_set_when(2, "in 2 hours"));
    EXPECT_EQ(moved["ok"], true);
    EXPECT_GT(moved["next_run"].get<double>(), now + 7000);

    EXPECT_EQ(brek_schedule_remove(2), 1);
    EXPECT_EQ(brek_schedule_remove(2), 0);
    EXPECT_EQ(brek_schedule_remove(0), 0);
    EXPECT_EQ(brek_schedule_remove(-1), 0);
    EXPECT_EQ(brek_schedule_set_paused(-1, 1), 0);
    EXPECT_EQ(take(brek_schedule_set_when(2, "9am")), (json{{"error", "schedule #2 is not active"}, {"ok", false}}));
    EXPECT_EQ(take(brek_schedule_settings_json()).size(), 1u);
    EXPECT_EQ(take(brek_schedule_today_json()).size(), 1u);
}

TEST_F(ScheduleFlat, PhoneStatusAndTestCallOnAFreshInstall) {
    const auto status = take(brek_phone_status_json());
    EXPECT_EQ(status["paired"], false);
    EXPECT_EQ(status["can_call"], false);
    EXPECT_EQ(take(brek_phone_test_call())["result"], "unreachable");
}

TEST_F(ScheduleFlat, TheChannelFeed) {
    EXPECT_EQ(brek_inbox_append(nullptr, nullptr, "x"), -1);
    EXPECT_EQ(brek_inbox_append("in", nullptr, nullptr), -1);
    EXPECT_EQ(brek_inbox_append("in", nullptr, "\xff"), -1);
    brek_set_channel_listener([](const char* channel, const char* direction) {
        std::lock_guard lock(g_mutex);
        g_told.push_back(std::string(channel) + " " + direction);
    });
    EXPECT_GT(brek_inbox_append("in", "\xff", "hello"), 0);  // an unreadable sender becomes none
    EXPECT_GT(brek_inbox_append("out", "eng-1", "back"), 0);
    brek_set_channel_listener(nullptr);
    for (int64_t limit : {0, -5}) {
        const auto feed = take(brek_channel_feed_json(limit));
        ASSERT_EQ(feed.size(), 2u) << limit;
        EXPECT_EQ(feed[0]["from_session"], nullptr);
        EXPECT_EQ(feed[0]["channel"], "@brek");
    }
    EXPECT_EQ(take(brek_channel_feed_json(1)).size(), 1u);
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_told, (std::vector<std::string>{"@brek in", "@brek out"}));
}
