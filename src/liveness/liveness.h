#pragma once
// Whether a session is working, idle, detached or stale, from its latest
// conversation event, the latest activity the application saw in its pane,
// and the status of its stored row.

#include <optional>
#include <string>
#include <string_view>

namespace brek::liveness {

enum class State { Working, Idle, Detached, Stale };

struct LivenessFacts {
    std::optional<double> event_at;     // newest conversation event
    std::optional<double> reported_at;  // last activity the application saw in the pane
    std::optional<std::string> status;  // the registry row's status
};

// Stale for a closed row; working when the pane showed activity within 30 s
// or the conversation within 180 s; otherwise idle for an active row,
// detached for a detached one, stale for anything else (or no row).
State state(std::optional<double> last_event_at, std::optional<double> last_activity_at,
            const std::optional<std::string>& status, double now);
State state(const LivenessFacts& facts, double now);

// The later of the two times, the one present, or none.
std::optional<double> last_activity(const LivenessFacts& facts);

// What the mirror shows: the state label and the liveness label ("detached"
// and "stale" for a stale session).
std::string_view state_label(State s);
std::string_view liveness_label(State s);

}  // namespace brek::liveness
