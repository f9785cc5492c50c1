#pragma once
// The time budget of one replay of missed inbox messages to a reconnecting
// peer: it may idle so long since its last progress and run so long in all.

#include <chrono>
#include <optional>

namespace brek::replay_pace {

struct ReplayPace {
    using Clock = std::chrono::steady_clock;

    std::chrono::nanoseconds idle_budget{};
    std::chrono::nanoseconds total_budget{};
    Clock::time_point started_at{};
    Clock::time_point last_progress_at{};

    // The mesh hub's pace: 10 s idle, 300 s in all, both counted from `now`.
    static ReplayPace for_replay(Clock::time_point now);

    // What the replay may still take; none when either budget is spent.
    std::optional<std::chrono::nanoseconds> budget(Clock::time_point now) const;
    std::optional<Clock::time_point> deadline(Clock::time_point now) const;
};

}  // namespace brek::replay_pace
