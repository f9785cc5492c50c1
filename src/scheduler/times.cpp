#include "scheduler/times.h"

#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

// Calendar work goes through the C library's localtime_r and mktime: they follow
// TZ and the system's zone rules, and mktime's normalisation (a day past the
// month's end, a wall time in a daylight-saving gap) is the behaviour schedules
// promise. GCC 12's libstdc++ has no chrono time zones.

namespace brek::scheduler {
namespace {

constexpr std::string_view kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string general_message(std::string_view text) {
    return fmt::format(
        "could not read when '{}'. Use e.g. \"in 2 minutes\", \"14:30\", \"tomorrow 8am\", \"2026-10-01 09:00\", "
        "\"every day 08:00\", \"every weekday 9am\", \"every monday 09:00\", \"every 2 hours\".",
        text);
}

std::tm local_fields(double t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
}

// Local fields back to a time; the platform decides on summer time and normalises.
double make_time(std::tm tm) {
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

std::optional<uint32_t> unsigned_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> signed_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string> split_blank(std::string_view s) {
    std::vector<std::string> out;
    for (auto w : text::words(s)) out.emplace_back(w);
    return out;
}

std::string strip_trailing(std::string w, char c) {
    while (!w.empty() && w.back() == c) w.pop_back();
    return w;
}

// The mask a day word names, 0 for none.
uint8_t day_word_mask(const std::string& word) {
    const std::string w = strip_trailing(word, ',');
    if (w == "daily" || w == "day" || w == "morning") return kEveryDay;
    if (w == "weekday" || w == "weekdays") return kWeekdays;
    if (w == "weekend" || w == "weekends") return kWeekend;
    const std::string bare = strip_trailing(w, 's');
    if (bare.empty()) return 0;
    for (int i = 0; i < 7; ++i) {
        const std::string name = text::ascii_lower(kDayNames[i]);
        if (name == bare || (bare.size() >= 3 && name.starts_with(bare))) return static_cast<uint8_t>(1u << i);
    }
    return 0;
}

// A local date (year-month-day, '-' separated) and a clock; `received` is quoted in refusals.
Result<When> date_and_clock(std::string_view date, std::string_view clock, double now, std::string_view received) {
    std::vector<int64_t> parts;
    size_t start = 0;
    for (;;) {
        const size_t dash = date.find('-', start);
        const auto piece = date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos)
            if (auto v = signed_number(piece)) parts.push_back(*v);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    auto c = parse_clock(clock);
    if (parts.size() != 3 || !c || parts[0] < 1900 || parts[0] > 9999 || parts[1] > 12 || parts[2] > 31)
        return fail(general_message(received));
    std::tm tm{};
    tm.tm_year = static_cast<int>(parts[0] - 1900);
    tm.tm_mon = static_cast<int>(parts[1] - 1);
    tm.tm_mday = static_cast<int>(parts[2]);
    tm.tm_hour = static_cast<int>(c->hour);
    tm.tm_min = static_cast<int>(c->minute);
    const double run = make_time(tm);
    // A date the calendar does not have (February 30) would be rolled into the
    // next month and run on a day nobody asked for: refused instead.
    const std::tm back = local_fields(run);
    if (back.tm_year != tm.tm_year || back.tm_mon != tm.tm_mon || back.tm_mday != tm.tm_mday)
        return fail(general_message(received));
    if (now >= run) return fail(fmt::format("'{}' is in the past", received));
    return When{run, Repeat::once()};
}

double today_or_tomorrow(const Clock& c, double now) {
    std::tm tm = local_fields(now);
    tm.tm_hour = static_cast<int>(c.hour);
    tm.tm_min = static_cast<int>(c.minute);
    tm.tm_sec = 0;
    const double today = make_time(tm);
    return today > now ? today : local_at(c.hour, c.minute, now);
}

}  // namespace

double now_s() { return time::unix_now(); }

Repeat Repeat::load(std::string_view stored) {
    const auto w = split_blank(stored);
    if (w.size() == 2 && w[0] == "every")
        if (auto s = signed_number(w[1])) return every(*s);
    if (w.size() == 3 && w[0] == "days")
        if (auto m = unsigned_number(w[1]); m && *m <= 255)
            if (auto c = parse_clock(w[2])) return days(static_cast<uint8_t>(*m), c->hour, c->minute);
    return once();
}

std::string Repeat::store() const {
    switch (kind) {
        case Kind::Once: return "once";
        case Kind::Every: return fmt::format("every {}", seconds);
        case Kind::Days: return fmt::format("days {} {:02}:{:02}", mask, hour, minute);
    }
    return "once";
}

std::string Repeat::label() const {
    switch (kind) {
        case Kind::Once: return "Once";
        case Kind::Every: {
            if (seconds % 3600 == 0 && seconds != 0) {
                const int64_t n = seconds / 3600;
                return n == 1 ? "Every hour" : fmt::format("Every {} hours", n);
            }
            if (seconds <= 119) return "Every minute";
            return fmt::format("Every {} minutes", std::max<int64_t>(seconds / 60, 1));
        }
        case Kind::Days: {
            std::string day_text;
            if (mask == kEveryDay)
                day_text = "Every day";
            else if (mask == kWeekdays)
                day_text = "Every weekday";
            else if (mask == kWeekend)
                day_text = "Every weekend day";
            else {
                day_text = "Every ";
                bool first = true;
                for (int i = 0; i < 7; ++i)
                    if (mask & (1u << i)) {
                        if (!first) day_text += ", ";
                        day_text += kDayNames[i];
                        first = false;
                    }
            }
            return fmt::format("{} {:02}:{:02}", day_text, hour, minute);
        }
    }
    return "Once";
}

std::optional<Clock> parse_clock(std::string_view input) {
    std::string t = text::trim(input);
    while (t.starts_with("at")) t.erase(0, 2);
    t = text::trim(t);
    enum { None, Am, Pm } half = None;
    if (t.size() >= 2 && t.ends_with("pm"))
        half = Pm;
    else if (t.size() >= 2 && t.ends_with("am"))
        half = Am;
    if (half != None) t = text::trim(std::string_view(t).substr(0, t.size() - 2));
    size_t sep = t.find(':');
    if (sep == std::string::npos) sep = t.find('.');
    const std::string_view sv(t);
    auto h = unsigned_number(sep == std::string::npos ? sv : sv.substr(0, sep));
    auto m = sep == std::string::npos ? std::optional<uint32_t>(0) : unsigned_number(sv.substr(sep + 1));
    if (!h || !m) return std::nullopt;
    uint32_t hour = *h;
    if (half != None) {
        if (hour < 1 || hour > 12) return std::nullopt;
        if (half == Pm && hour != 12) hour += 12;
        if (half == Am && hour == 12) hour = 0;
    }
    if (hour > 23 || *m > 59) return std::nullopt;
    return Clock{hour, *m};
}

std::optional<int64_t> unit_secs(std::string_view word) {
    std::string w = strip_trailing(std::string(word), 's');
    if (w == "m" || w == "min" || w == "minute") return 60;
    if (w == "h" || w == "hr" || w == "hour") return 3600;
    if (w == "d" || w == "day") return 86400;
    return std::nullopt;
}

std::optional<int64_t> parse_span(const std::vector<std::string>& words) {
    std::optional<int64_t> count;
    std::optional<int64_t> unit;
    if (words.size() == 2) {
        count = signed_number(words[0]);
        unit = unit_secs(words[1]);
    } else if (words.size() == 1) {
        const std::string& w = words[0];
        size_t digits = 0;
        while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
        if (digits == 0 || digits == w.size()) return std::nullopt;
        count = signed_number(std::string_view(w).substr(0, digits));
        unit = unit_secs(std::string_view(w).substr(digits));
    }
    if (!count || !unit) return std::nullopt;
    int64_t span = 0;
    if (__builtin_mul_overflow(*count, *unit, &span)) return std::nullopt;
    return span;
}

std::optional<When> repeat_days(uint8_t mask, std::string_view clock_word, double now) {
    auto c = parse_clock(clock_word);
    if (!c) return std::nullopt;
    const Repeat r = Repeat::days(mask, c->hour, c->minute);
    auto first = next_after(r, std::nullopt, now);
    if (!first) return std::nullopt;
    return When{*first, r};
}

std::optional<double> next_after(const Repeat& repeat, std::optional<double> anchor, double now) {
    switch (repeat.kind) {
        case Repeat::Kind::Once: return std::nullopt;
        case Repeat::Kind::Every: {
            const double p = static_cast<double>(std::max<int64_t>(repeat.seconds, 60));
            double candidate = anchor.value_or(now) + p;
            if (candidate <= now) candidate += (std::floor((now - candidate) / p) + 1) * p;
            return candidate;
        }
        case Repeat::Kind::Days: {
            const std::tm base = local_fields(now);
            for (int offset = 0; offset <= 8; ++offset) {
                std::tm tm = base;
                tm.tm_mday += offset;
                tm.tm_hour = static_cast<int>(repeat.hour);
                tm.tm_min = static_cast<int>(repeat.minute);
                tm.tm_sec = 0;
                const double t = make_time(tm);
                if (t > now && (repeat.mask & (1u << local_fields(t).tm_wday))) return t;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

double local_at(uint32_t hour, uint32_t minute, double now) {
    std::tm tm = local_fields(now);
    tm.tm_mday += 1;
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = 0;
    return make_time(tm);
}

double local_day_start(double now) {
    std::tm tm = local_fields(now);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return make_time(tm);
}

Result<When> parse_when(std::string_view received, double now) {
    std::string t = text::ascii_lower(text::trim(received));
    for (size_t at = t.find(" at "); at != std::string::npos; at = t.find(" at ", at)) t.replace(at, 4, " ");
    const auto words = split_blank(t);
    if (words.empty()) return fail(general_message(received));
    const std::vector<std::string> rest(words.begin() + 1, words.end());

    if (words[0] == "in") {
        auto span = parse_span(rest);
        if (!span) return fail(general_message(received));
        return When{now + static_cast<double>(*span), Repeat::once()};
    }
    if (words[0] == "every") {
        if (auto span = parse_span(rest)) {
            if (*span < 60) return fail("the shortest repeat is every minute");
            return When{now + static_cast<double>(*span), Repeat::every(*span)};
        }
        if (rest.empty()) return fail(general_message(received));
        if (rest.size() == 1) {
            auto unit = unit_secs(rest[0]);
            if (!unit || *unit > 86399) return fail(general_message(received));
            return When{now + static_cast<double>(*unit), Repeat::every(*unit)};
        }
        uint8_t mask = 0;
        for (size_t i = 0; i + 1 < rest.size(); ++i) {
            if (rest[i] == "and" || rest[i] == "on") continue;
            const uint8_t bits = day_word_mask(rest[i]);
            if (bits == 0) return fail(general_message(received));
            mask |= bits;
        }
        if (mask == 0) return fail(general_message(received));
        auto days = repeat_days(mask, rest.back(), now);
        if (!days) return fail(general_message(received));
        return *days;
    }
    if (words.size() == 2 && words[0] == "daily") {
        auto c = parse_clock(words[1]);
        if (!c) return fail(general_message(received));
        const Repeat r = Repeat::days(kEveryDay, c->hour, c->minute);
        auto first = next_after(r, std::nullopt, now);
        if (!first) return fail(general_message(received));
        return When{*first, r};
    }
    if (words.size() == 2 && words[0] == "tomorrow") {
        auto c = parse_clock(words[1]);
        if (!c) return fail(general_message(received));
        return When{local_at(c->hour, c->minute, now), Repeat::once()};
    }
    if (words.size() == 2 && words[0] == "today")
        if (auto c = parse_clock(words[1])) return When{today_or_tomorrow(*c, now), Repeat::once()};
    if (words.size() == 2) return date_and_clock(words[0], words[1], now, received);
    if (words.size() == 1) {
        const std::string& w = words[0];
        if (auto c = parse_clock(w)) return When{today_or_tomorrow(*c, now), Repeat::once()};
        double unix = 0;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), unix, std::chars_format::fixed);
        if (ec == std::errc() && end == w.data() + w.size() && std::isfinite(unix) && unix > 1e9)
            return When{unix, Repeat::once()};
        if (const size_t tpos = w.find('t'); tpos != std::string::npos)
            return date_and_clock(std::string_view(w).substr(0, tpos), std::string_view(w).substr(tpos + 1), now,
                                  received);
    }
    return fail(general_message(received));
}

}  // namespace brek::scheduler
