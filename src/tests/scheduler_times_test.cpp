#include "scheduler/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace brek::scheduler;

namespace {

// New York's rules written out, so no zone file is needed: summer time from
// the second Sunday of March (02:00 -> 03:00) to the first Sunday of November.
class ScheduleTimes : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) m_saved = tz;
        ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static double local(int y, int mo, int d, int h, int mi, int s = 0) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }
    std::optional<std::string> m_saved;
};

}  // namespace

TEST_F(ScheduleTimes, TextsGiveTheirFirstRunAndRepeat) {
    const double now = local(2026, 3, 10, 10, 0);
    struct Case {
        const char* text;
        double first;
        const char* stored;
        const char* label;
    };
    const Case cases[] = {
        {"in 2 minutes", local(2026, 3, 10, 10, 2), "once", "Once"},
        {"in 90m", local(2026, 3, 10, 11, 30), "once", "Once"},
        {"in -5 minutes", local(2026, 3, 10, 9, 55), "once", "Once"},
        {"14:30", local(2026, 3, 10, 14, 30), "once", "Once"},
        {"9am", local(2026, 3, 11, 9, 0), "once", "Once"},
        {"today at 9am", local(2026, 3, 11, 9, 0), "once", "Once"},
        {"Tomorrow at 8am", local(2026, 3, 11, 8, 0), "once", "Once"},
        {"2026-10-01 09:00", local(2026, 10, 1, 9, 0), "once", "Once"},
        {"2026-10-01T09:00", local(2026, 10, 1, 9, 0), "once", "Once"},
        {"every 2 hours", local(2026, 3, 10, 12, 0), "every 7200", "Every 2 hours"},
        {"every hour", local(2026, 3, 10, 11, 0), "every 3600", "Every hour"},
        {"every 90 minutes", local(2026, 3, 10, 11, 30), "every 5400", "Every 90 minutes"},
        {"every day 08:00", local(2026, 3, 11, 8, 0), "days 127 08:00", "Every day 08:00"},
        {"daily 7:30", local(2026, 3, 11, 7, 30), "days 127 07:30", "Every day 07:30"},
        {"every weekday 9am", local(2026, 3, 11, 9, 0), "days 62 09:00", "Every weekday 09:00"},
        {"every weekend 10:00", local(2026, 3, 14, 10, 0), "days 65 10:00", "Every weekend day 10:00"},
        {"every mon, thu 18:00", local(2026, 3, 12, 18, 0), "days 18 18:00", "Every Monday, Thursday 18:00"},
        {"every monday and thursday at 6pm", local(2026, 3, 12, 18, 0), "days 18 18:00",
         "Every Monday, Thursday 18:00"},
        {"every tuesday 10:00", local(2026, 3, 17, 10, 0), "days 4 10:00", "Every Tuesday 10:00"},
        {"every morning 7am", local(2026, 3, 11, 7, 0), "days 127 07:00", "Every day 07:00"},
        {"1791234567", 1791234567.0, "once", "Once"},
    };
    for (const auto& c : cases) {
        auto w = parse_when(c.text, now);
        ASSERT_TRUE(w) << c.text << ": " << w.error().message;
        EXPECT_EQ(w->first_run, c.first) << c.text;
        EXPECT_EQ(w->repeat.store(), c.stored) << c.text;
        EXPECT_EQ(w->repeat.label(), c.label) << c.text;
        EXPECT_EQ(Repeat::load(c.stored), w->repeat) << c.text;
    }
}

TEST_F(ScheduleTimes, RefusalsQuoteTheTextAsReceived) {
    const double now = local(2026, 3, 10, 10, 0);
    const std::string general_tail =
        "'. Use e.g. \"in 2 minutes\", \"14:30\", \"tomorrow 8am\", \"2026-10-01 09:00\", \"every day 08:00\", "
        "\"every weekday 9am\", \"every monday 09:00\", \"every 2 hours\".";
    struct Case {
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        {"every 30 seconds", "could not read when 'every 30 seconds" + general_tail},
        {"every day", "could not read when 'every day" + general_tail},
        {"every monday", "could not read when 'every monday" + general_tail},
        {"at 9am", "could not read when 'at 9am" + general_tail},
        {"tomorrow at 8 am", "could not read when 'tomorrow at 8 am" + general_tail},
        {"25:00", "could not read when '25:00" + general_tail},
        {"  ", "could not read when '  " + general_tail},
        {"", "could not read when '" + general_tail},
        // A day the calendar does not have is refused, not rolled into March.
        {"2026-02-30 09:00", "could not read when '2026-02-30 09:00" + general_tail},
        {"in 999999999999999999 minutes", "could not read when 'in 999999999999999999 minutes" + general_tail},
        {"every 0 minutes", "the shortest repeat is every minute"},
        {"every 59 seconds", "could not read when 'every 59 seconds" + general_tail},
        {" 2020-01-01 09:00", "' 2020-01-01 09:00' is in the past"},
    };
    for (const auto& c : cases) {
        auto w = parse_when(c.text, now);
        ASSERT_FALSE(w) << c.text;
        EXPECT_EQ(w.error().message, c.message) << c.text;
    }
    // A very long but representable span is a time far ahead, not an overflow.
    auto far = parse_when("in 99999999999 minutes", now);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->first_run, now + 99999999999.0 * 60);
}

TEST_F(ScheduleTimes, ClocksSpansAndUnits) {
    struct ClockCase {
        const char* text;
        int hour;  // -1: refused
        int minute;
    };
    const ClockCase clocks[] = {{"9", 9, 0},     {"9:5", 9, 5},       {"9.30", 9, 30},   {"9pm", 21, 0},
                                {"12am", 0, 0},  {"12:45pm", 12, 45}, {"at9", 9, 0},     {"+7:+05", 7, 5},
                                {"0am", -1, 0},  {"13pm", -1, 0},     {"24:00", -1, 0},  {"9:60", -1, 0},
                                {"09:00:00", -1, 0}, {"", -1, 0},     {"9PM", -1, 0}};
    for (const auto& c : clocks) {
        auto got = parse_clock(c.text);
        if (c.hour < 0) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->hour, static_cast<uint32_t>(c.hour)) << c.text;
            EXPECT_EQ(got->minute, static_cast<uint32_t>(c.minute)) << c.text;
        }
    }
    EXPECT_EQ(unit_secs("ms"), 60);
    EXPECT_EQ(unit_secs("hrs"), 3600);
    EXPECT_EQ(unit_secs("days"), 86400);
    EXPECT_FALSE(unit_secs("seconds"));
    EXPECT_FALSE(unit_secs("weeks"));
    EXPECT_EQ(parse_span({"30m"}), 1800);
    EXPECT_EQ(parse_span({"-5", "minutes"}), -300);
    EXPECT_FALSE(parse_span({"30"}));
    EXPECT_FALSE(parse_span({"m30"}));
    EXPECT_FALSE(parse_span({"1", "2", "m"}));
}

TEST_F(ScheduleTimes, NextRunKeepsTheGridAndSkipsMissedSlots) {
    const double anchor = local(2026, 3, 10, 10, 0);
    const auto hourly = Repeat::every(3600);
    EXPECT_EQ(next_after(hourly, anchor, local(2026, 3, 10, 13, 30)), local(2026, 3, 10, 14, 0));
    EXPECT_EQ(next_after(hourly, anchor, local(2026, 3, 10, 13, 0)), local(2026, 3, 10, 14, 0));
    // A stored period below a minute runs every minute though it reads "Every minute".
    EXPECT_EQ(next_after(Repeat::load("every 5"), anchor, anchor), anchor + 60);
    EXPECT_EQ(Repeat::load("every 5").label(), "Every minute");
    EXPECT_FALSE(next_after(Repeat::once(), anchor, anchor));
    for (const char* unreadable : {"weekly", "days x 09:00", "days 300 09:00", "every", ""})
        EXPECT_EQ(Repeat::load(unreadable), Repeat::once()) << unreadable;
    EXPECT_FALSE(next_after(Repeat::days(0, 9, 0), std::nullopt, anchor));
}

TEST_F(ScheduleTimes, DaylightSavingChangesFollowTheWallClock) {
    // Saturday before the spring change: the daily 09:00 is 23 hours later by the clock.
    const double sat = local(2026, 3, 7, 12, 0);
    auto daily = parse_when("every day 09:00", sat);
    ASSERT_TRUE(daily);
    EXPECT_EQ(daily->first_run, local(2026, 3, 8, 9, 0));
    auto next = next_after(daily->repeat, daily->first_run, daily->first_run);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next - daily->first_run, 86400.0);
    EXPECT_EQ(local(2026, 3, 8, 9, 0) - local(2026, 3, 7, 9, 0), 23 * 3600.0);

    // 02:30 does not exist on 2026-03-08: the platform places it an hour on, at 03:30 summer time.
    auto gap = parse_when("2026-03-08 02:30", sat);
    ASSERT_TRUE(gap) << gap.error().message;
    std::time_t t = static_cast<std::time_t>(gap->first_run);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_mday, 8);
    EXPECT_EQ(tm.tm_hour, 3);
    EXPECT_EQ(tm.tm_min, 30);
    auto gap_daily = parse_when("every sunday 02:30", sat);
    ASSERT_TRUE(gap_daily);
    EXPECT_EQ(gap_daily->first_run, gap->first_run);

    // Tomorrow over the change is the next calendar day at that wall time.
    EXPECT_EQ(local_at(8, 0, sat), local(2026, 3, 8, 8, 0));
    EXPECT_EQ(local_day_start(local(2026, 3, 8, 12, 0)), local(2026, 3, 8, 0, 0));
}
