#include "liveness/liveness.h"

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

}  // namespace brek::liveness
