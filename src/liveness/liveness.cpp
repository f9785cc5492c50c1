#include "liveness/liveness.h"

#include <algorithm>

namespace brek::liveness {

State state(std::optional<double> last_event_at, std::optional<double> last_activity_at,
            const std::optional<std::string>& status, double now) {
    if (status && *status == "closed") return State::Stale;
    if (last_activity_at && now - *last_activity_at <= 30.0) return State::Working;
    if (last_event_at && now - *last_event_at <= 180.0) return State::Working;
    if (status && *status == "active") return State::Idle;
    if (status && *status == "detached") return State::Detached;
    return State::Stale;
}

State state(const LivenessFacts& facts, double now) { return state(facts.event_at, facts.reported_at, facts.status, now); }

std::optional<double> last_activity(const LivenessFacts& facts) {
    if (facts.event_at && facts.reported_at) return std::max(*facts.event_at, *facts.reported_at);
    return facts.event_at ? facts.event_at : facts.reported_at;
}

std::string_view state_label(State s) {
    switch (s) {
        case State::Working: return "working";
        case State::Idle: return "idle";
        case State::Detached:
        case State::Stale: return "detached";
    }
    return "detached";
}

std::string_view liveness_label(State s) {
    switch (s) {
        case State::Working: return "working";
        case State::Idle: return "idle";
        case State::Detached: return "detached";
        case State::Stale: return "stale";
    }
    return "stale";
}

}  // namespace brek::liveness
