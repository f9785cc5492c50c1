// How hints read in a brief.

#include "ambient_recall/ambient_recall.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace brek::ambient_recall {

namespace {

std::string age_text(double seconds) {
    const double s = std::max(seconds, 0.0);
    if (s < 3600) return fmt::format("{} min", std::max<int64_t>(int64_t(s / 60), 1));
    if (s < 86400) return fmt::format("{} h", int64_t(s / 3600));
    return fmt::format("{} d", int64_t(s / 86400));
}

std::string day_month(double at) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const year_month_day d{floor<days>(sys_seconds{seconds{int64_t(std::floor(at))}})};
    return fmt::format("{} {}", unsigned(d.day()), kMonths[unsigned(d.month()) - 1]);
}

}  // namespace

std::string hint_line(const Hint& h, double now) {
    const std::string where = h.project.empty() ? "this Mac" : h.project;
    switch (h.store) {
        case Store::Memory:
            return fmt::format("Related memory: {} (memory #{}, {}, {})", h.title, h.id, where, age_text(now - h.time));
        case Store::Journal:
            if (h.detail)
                return fmt::format("Related journal beat: {} (journal #{}, {}, {}, {})", h.title, h.id, *h.detail, where,
                                   age_text(now - h.time));
            return fmt::format("Related journal beat: {} (journal #{}, {}, {})", h.title, h.id, where,
                               age_text(now - h.time));
        case Store::Goal:
            return fmt::format("Related goal: G-{} {} ({}, {})", h.id, h.title, h.detail.value_or("open"), where);
        case Store::Research:
            return fmt::format("Related research: {} (research #{}, {})", h.title, h.id, day_month(h.time));
        case Store::Rule:
            return fmt::format("Related rule: {} (rule #{}, {})", h.title, h.id, h.detail.value_or("system"));
    }
    return h.title;
}

std::string brief_block(const std::vector<Hint>& hints, double now) {
    if (hints.empty()) return {};
    std::string out =
        "\n\nRELATED (fetch if useful: `memory get id:<n>`, `research get id:<n>`; hints only, not content)";
    for (const auto& h : hints) out += "\n" + hint_line(h, now);
    return out;
}

}  // namespace brek::ambient_recall
