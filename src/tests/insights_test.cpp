// Developer insights over a real sessions.db, in a fixed time zone.

#include "registry_fixture.h"
#include "session_log/insights.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <set>

namespace brek::session_log {
namespace {

using nlohmann::json;

constexpr double kDay = 86400.0;

class InsightsTest : public testing::RegistryTest {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        RegistryTest::SetUp();
        sql("CREATE TABLE IF NOT EXISTS research_cache (id INTEGER PRIMARY KEY)");
        m_today = std::floor(unix_timestamp() / kDay) * kDay;  // midnight UTC today
    }

    void session(double start, std::optional<double> end, std::optional<int64_t> project = std::nullopt) {
        sql(fmt::format("INSERT INTO sessions (session_uuid, shell, cols, rows, project_id, started_at, ended_at) "
                        "VALUES (hex(randomblob(8)), 'sh', 80, 24, {}, {}, {})",
                        project ? std::to_string(*project) : "NULL", start, end ? fmt::format("{}", *end) : "NULL"));
    }
    void input(const std::string& source, double at) {
        sql(fmt::format("INSERT INTO conversation_events (tmux_name, kind, source, timestamp) VALUES ('t', 'submit', "
                        "'{}', {})",
                        source, at));
    }
    json insights() {
        auto text = developer_insights();
        EXPECT_TRUE(text) << text.error().message;
        return text ? json::parse(*text) : json();
    }

    double m_today = 0;
};

TEST_F(InsightsTest, AnEmptyRegistry) {
    auto text = developer_insights();
    ASSERT_TRUE(text) << text.error().message;
    const json j = json::parse(*text);
    EXPECT_EQ(j.dump(), *text);  // compact, keys ascending
    EXPECT_EQ(j["total_sessions"], 0);
    EXPECT_EQ(j["avg_duration_mins"], 0.0);
    EXPECT_TRUE(j["avg_duration_mins"].is_number_float());
    EXPECT_EQ(j["peak_hour"], 23);
    EXPECT_EQ(j["busiest_day"], "Sat");
    EXPECT_EQ(j["hourly_activity"], json(std::vector<int>(24, 0)));
    EXPECT_EQ(j["input_hourly"], json(std::vector<int>(24, 0)));
    EXPECT_EQ(j["daily_activity"], json(std::vector<int>(7, 0)));
    EXPECT_EQ(j["sparkline_14d"], json(std::vector<int>(14, 0)));
    EXPECT_EQ(j["top_projects"], json::array());
    EXPECT_EQ(j["machines"], json::array());
    EXPECT_EQ(j["input_sources"], json::array());
    EXPECT_EQ(j["current_streak"], 0);
    EXPECT_EQ(j["longest_streak"], 0);
    EXPECT_EQ(j["week_delta_pct"], 0.0);
    EXPECT_EQ(j["total_activities"], 0);
    EXPECT_EQ(j["research_count"], 0);
}

TEST_F(InsightsTest, Streaks) {
    struct Case {
        std::vector<int> days_ago;
        int current;
        int longest;
    };
    const Case cases[] = {
        {{0, 1, 3}, 2, 2},
        {{1}, 1, 1},
        {{2}, 0, 1},
        {{0, 5, 6, 7, 8}, 1, 4},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM sessions");
        for (int d : c.days_ago) session(m_today - d * kDay + 60, std::nullopt);
        const json j = insights();
        EXPECT_EQ(j["current_streak"], c.current) << j["current_streak"];
        EXPECT_EQ(j["longest_streak"], c.longest);
    }
}

TEST_F(InsightsTest, TiesGoToTheLaterHourAndDay) {
    const double monday_9 = 1704099600;                  // 2024-01-01 09:00 UTC, a Monday
    const double friday_14 = monday_9 + 4 * kDay + 5 * 3600;  // 2024-01-05 14:00
    session(monday_9, monday_9 + 600);
    session(friday_14, friday_14 + 1800);
    const json j = insights();
    EXPECT_EQ(j["peak_hour"], 14);
    EXPECT_EQ(j["busiest_day"], "Fri");
    EXPECT_EQ(j["hourly_activity"][9], 1);
    EXPECT_EQ(j["daily_activity"][1], 1);
    EXPECT_EQ(j["avg_duration_mins"], 20.0);
    EXPECT_EQ(j["max_duration_mins"], 30.0);
    EXPECT_EQ(j["total_hours"], 0.7);
}

TEST_F(InsightsTest, ProjectsMachinesAndInputs) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'local', '   ', '/code/blank', 0, 0), (2, 'mini', NULL, NULL, 0, 0), (3, 'local', ' web ', '/w', 0, 0)");
    const double t = m_today - 30 * kDay;
    session(t, t + 3600, 1);
    session(t, t + 3600, 1);
    session(t, t + 1800, 2);
    session(t, t + 360, 3);
    session(t, std::nullopt);
    input("phone", t);
    input("phone", t + 10);
    input("phone", t + 4000);
    input("keyboard", t);

    const json j = insights();
    ASSERT_EQ(j["top_projects"].size(), 3u);
    EXPECT_EQ(j["top_projects"][0], (json{{"name", "/code/blank"}, {"sessions", 2}, {"hours", 2.0}}));
    std::set<std::string> names;
    for (const auto& p : j["top_projects"]) names.insert(p["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"/code/blank", "(no name)", "web"}));

    EXPECT_EQ(j["machines"][0], (json{{"machine", "local"}, {"sessions", 4}}));
    EXPECT_EQ(j["machines"][1], (json{{"machine", "mini"}, {"sessions", 1}}));

    EXPECT_EQ(j["input_sources"][0], (json{{"source", "phone"}, {"count", 3}, {"percent", 75.0}}));
    EXPECT_EQ(j["input_sources"][1], (json{{"source", "keyboard"}, {"count", 1}, {"percent", 25.0}}));
    EXPECT_EQ(j["total_heartbeats"], 4);
    EXPECT_EQ(j["active_hours"], 2);
}

TEST_F(InsightsTest, WeekAgainstThePreviousWeek) {
    struct Case {
        int this_week;
        int prev_week;
        double delta;
    };
    for (const Case& c : {Case{10, 4, 150.0}, Case{4, 10, -60.0}, Case{3, 0, 100.0}}) {
        sql("DELETE FROM sessions");
        for (int i = 0; i < c.this_week; ++i) session(m_today - (i % 8) * kDay + 60, std::nullopt);
        for (int i = 0; i < c.prev_week; ++i) session(m_today - (8 + i % 7) * kDay + 60, std::nullopt);
        const json j = insights();
        EXPECT_EQ(j["sessions_this_week"], c.this_week);
        EXPECT_EQ(j["sessions_prev_week"], c.prev_week);
        EXPECT_EQ(j["week_delta_pct"], c.delta);
    }
}

TEST_F(InsightsTest, ARunningSessionCountsAsAStartButNotAsTime) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'mini', 'api', '/a', 0, 0)");
    session(m_today + 60, std::nullopt, 1);  // running
    session(m_today - kDay + 60, m_today - kDay + 60 + 7200, std::nullopt);

    const json j = insights();
    EXPECT_EQ(j["total_sessions"], 1);
    EXPECT_EQ(j["sessions_today"], 1);
    EXPECT_EQ(j["hours_today"], 0.0);
    EXPECT_EQ(j["top_projects"], json::array());
    EXPECT_EQ(j["machines"][0]["sessions"], 1);
    EXPECT_EQ(j["current_streak"], 2);
    EXPECT_EQ(j["hourly_activity"][0], 2);
    EXPECT_EQ(j["sparkline_14d"][13], 1);
    EXPECT_EQ(j["sparkline_14d"][12], 1);
    EXPECT_EQ(j["projects_week"], 1);
    int64_t weekday_total = 0;
    for (const auto& d : j["daily_activity"]) weekday_total += d.get<int64_t>();
    EXPECT_EQ(weekday_total, 2);
}

}  // namespace
}  // namespace brek::session_log
