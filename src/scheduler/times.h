#pragma once
// Schedule times: the short English time texts people and agents type ("in 2
// minutes", "every weekday 9am", "2026-10-01 09:00") turned into a first run
// and a repeat rule, the rule's one-line stored form and display text, and
// the next run after a run. Pure computation over the local clock and zone.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::scheduler {

// Bits of the weekday mask: bit 0 Sunday .. bit 6 Saturday.
inline constexpr uint8_t kEveryDay = 127;
inline constexpr uint8_t kWeekdays = 62;
inline constexpr uint8_t kWeekend = 65;

struct Repeat {
    enum class Kind { Once, Every, Days };
    Kind kind = Kind::Once;
    int64_t seconds = 0;  // Every
    uint8_t mask = 0;     // Days
    uint32_t hour = 0;
    uint32_t minute = 0;

    static Repeat once() { return {}; }
    static Repeat every(int64_t seconds) { return {Kind::Every, seconds, 0, 0, 0}; }
    static Repeat days(uint8_t mask, uint32_t hour, uint32_t minute) { return {Kind::Days, 0, mask, hour, minute}; }

    // Never fails: a text it cannot read is Once.
    static Repeat load(std::string_view stored);
    std::string store() const;
    std::string label() const;

    bool operator==(const Repeat&) const = default;
};

struct When {
    double first_run = 0;
    Repeat repeat;
};

// The first run and repeat of a time text, or a message for a person.
Result<When> parse_when(std::string_view text, double now);

struct Clock {
    uint32_t hour = 0;
    uint32_t minute = 0;
};
std::optional<Clock> parse_clock(std::string_view text);
std::optional<int64_t> parse_span(const std::vector<std::string>& words);
std::optional<int64_t> unit_secs(std::string_view word);
std::optional<When> repeat_days(uint8_t mask, std::string_view clock_word, double now);

// The next run strictly after now; nothing when the task does not run again.
std::optional<double> next_after(const Repeat& repeat, std::optional<double> anchor, double now);
// hour:minute:00 local time on the day after now's local date.
double local_at(uint32_t hour, uint32_t minute, double now);
// Local midnight that began now's day.
double local_day_start(double now);
double now_s();

}  // namespace brek::scheduler
