#include "session_log/current_manager.h"

#include "scheduler/scheduled_run.h"

namespace brek::session_log {

std::optional<TmuxSessionRecord> current_manager(std::vector<TmuxSessionRecord> rows, int64_t leave_out) {
    std::optional<TmuxSessionRecord> best;
    for (auto& r : rows) {
        if (leave_out != 0 && r.id == leave_out) continue;
        if (r.status == "closed" || !r.is_manager() || scheduler::is_scheduled_run(r.tmux_name)) continue;
        // Times that do not compare (NaN) count as equal: the higher id wins.
        const bool later = best && r.created_at > best->created_at;
        const bool earlier = best && r.created_at < best->created_at;
        if (!best || later || (!earlier && r.id > best->id)) best = std::move(r);
    }
    return best;
}

}  // namespace brek::session_log
