#include "replay_pace/replay_pace.h"

#include <algorithm>

namespace brek::replay_pace {
namespace {

// An instant before the reference counts as no time elapsed.
std::optional<std::chrono::nanoseconds> left(std::chrono::nanoseconds budget, ReplayPace::Clock::time_point from,
                                             ReplayPace::Clock::time_point now) {
    const auto elapsed = std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - from));
    if (elapsed > budget) return std::nullopt;
    return budget - elapsed;
}

}  // namespace

ReplayPace ReplayPace::for_replay(Clock::time_point now) {
    return {std::chrono::seconds(10), std::chrono::seconds(300), now, now};
}

std::optional<std::chrono::nanoseconds> ReplayPace::budget(Clock::time_point now) const {
    const auto idle = left(idle_budget, last_progress_at, now);
    const auto total = left(total_budget, started_at, now);
    if (!idle || !total) return std::nullopt;
    const auto smaller = std::min(*idle, *total);
    if (smaller == std::chrono::nanoseconds::zero()) return std::nullopt;
    return smaller;
}

std::optional<ReplayPace::Clock::time_point> ReplayPace::deadline(Clock::time_point now) const {
    auto b = budget(now);
    if (!b) return std::nullopt;
    return now + *b;
}

}  // namespace brek::replay_pace
