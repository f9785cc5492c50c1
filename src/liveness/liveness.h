#pragma once
// Whether a session is working, idle, detached or stale, from its latest
// conversation event, the latest activity the application saw in its pane,
// and the status of its stored row.

#include <optional>
#include <string>

namespace brek::liveness {

enum class State { Working, Idle, Detached, Stale };

// Stale for a closed row; working when the pane showed activity within 30 s
// or the conversation within 180 s; otherwise idle for an active row,
// detached for a detached one, stale for anything else (or no row).
State state(std::optional<double> last_event_at, std::optional<double> last_activity_at,
            const std::optional<std::string>& status, double now);

}  // namespace brek::liveness
