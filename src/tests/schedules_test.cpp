// Scheduled activities and dashboard widgets against a real sessions.db.

#include "registry_fixture.h"
#include "session_log/schedules.h"
#include "session_log/widgets.h"

namespace brek::session_log {
namespace {

using ScheduleTest = testing::RegistryTest;

TEST(ScheduleTimeRule, HoursAndIntervals) {
    struct Case {
        std::optional<int32_t> hour;
        int64_t interval;
        std::optional<std::string> message;
    };
    const std::string range = "repeat between every 10 minutes and every 7 days";
    const Case cases[] = {
        {23, 1, std::nullopt},
        {0, 0, std::nullopt},
        {24, 3600, "24 is not an hour of the day (0-23)"},
        {-1, 3600, "-1 is not an hour of the day (0-23)"},
        {std::nullopt, 599, range},
        {std::nullopt, 604801, range},
        {std::nullopt, 600, std::nullopt},
        {std::nullopt, 604800, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_activity_time(c.hour, c.interval), c.message)
            << (c.hour ? std::to_string(*c.hour) : "none") << " / " << c.interval;
}

TEST_F(ScheduleTest, InsertReplacesByNameAndListsInByteOrder) {
    ASSERT_TRUE(insert_scheduled_activity("digest", "write the digest", 86400, 7));
    ASSERT_TRUE(insert_scheduled_activity("backup", "back up", 3600, std::nullopt));
    auto first = insert_scheduled_activity("Backup", "old text", 3600, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(toggle_scheduled_activity("Backup", false));
    ASSERT_TRUE(touch_scheduled_activity("Backup"));

    auto second = insert_scheduled_activity("Backup", "new text", 7200, 5);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);

    auto list = list_scheduled_activities();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "Backup");
    EXPECT_EQ((*list)[1].name, "backup");
    EXPECT_EQ((*list)[2].name, "digest");
    const auto& replaced = (*list)[0];
    EXPECT_EQ(replaced.id, *second);
    EXPECT_EQ(replaced.instruction, "new text");
    EXPECT_TRUE(replaced.enabled);
    EXPECT_FALSE(replaced.last_run_at);
    EXPECT_EQ(replaced.preferred_hour, 5);
    EXPECT_GT(replaced.created_at, 0.0);
}

TEST_F(ScheduleTest, TogglesTouchesAndRetimesByName) {
    ASSERT_TRUE(insert_scheduled_activity("sweep", "tidy up", 3600, std::nullopt));
    ASSERT_TRUE(toggle_scheduled_activity("sweep", false));
    ASSERT_TRUE(touch_scheduled_activity("sweep"));
    // Unknown names change nothing and are no error.
    EXPECT_TRUE(toggle_scheduled_activity("nobody", true));
    EXPECT_TRUE(touch_scheduled_activity("nobody"));
    auto unknown = set_scheduled_activity_time("nobody", 3, 0);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    auto changed = set_scheduled_activity_time("sweep", 9, 1);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);

    auto bad_hour = set_scheduled_activity_time("sweep", 24, 3600);
    ASSERT_FALSE(bad_hour);
    EXPECT_EQ(bad_hour.error().message, "24 is not an hour of the day (0-23)");
    auto bad_interval = set_scheduled_activity_time("sweep", std::nullopt, 599);
    ASSERT_FALSE(bad_interval);
    EXPECT_EQ(bad_interval.error().message, "repeat between every 10 minutes and every 7 days");

    auto list = list_scheduled_activities();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].enabled);
    EXPECT_TRUE((*list)[0].last_run_at);
    EXPECT_EQ((*list)[0].preferred_hour, 9);  // the refused changes left the row alone
    EXPECT_EQ((*list)[0].interval_seconds, 1);

    ASSERT_TRUE(set_scheduled_activity_time("sweep", std::nullopt, 600));
    list = list_scheduled_activities();
    EXPECT_FALSE((*list)[0].preferred_hour);

    auto deleted = delete_scheduled_activity("sweep");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    deleted = delete_scheduled_activity("sweep");
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted);
}

TEST_F(ScheduleTest, WidgetsUpsertByTitleAndOrderByPositionThenId) {
    auto cleared = clear_dashboard_widgets();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, 0);

    auto weather = upsert_dashboard_widget("text", "Weather", "sunny", 1, "full");
    ASSERT_TRUE(weather) << weather.error().message;
    auto news = upsert_dashboard_widget("list", "News", "[]", 1, "half");
    ASSERT_TRUE(news);
    auto top = upsert_dashboard_widget("text", "Top", "first", 0, "full");
    ASSERT_TRUE(top);
    auto again = upsert_dashboard_widget("markdown", "Weather", "rain", 1, "half");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *weather);

    auto list = list_dashboard_widgets();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].title, "Top");
    EXPECT_EQ((*list)[1].title, "Weather");
    EXPECT_EQ((*list)[2].title, "News");
    EXPECT_EQ((*list)[1].data, "rain");
    EXPECT_EQ((*list)[1].widget_type, "markdown");
    EXPECT_EQ((*list)[1].width, "half");

    auto removed = remove_dashboard_widget("Weather");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
    removed = remove_dashboard_widget("Weather");
    EXPECT_EQ(*removed, 0);
    cleared = clear_dashboard_widgets();
    EXPECT_EQ(*cleared, 2);
}

}  // namespace
}  // namespace brek::session_log
