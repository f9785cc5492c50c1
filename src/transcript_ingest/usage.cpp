#include "transcript_ingest/usage.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace brek::transcript_ingest {
namespace {

// The status line is the agent's own figure; a transcript figure may replace
// it only once the status line has been silent this long.
constexpr double kStatusLineWins = 600;

std::mutex s_mutex;
std::map<int64_t, SessionUsage>& usage_map() {
    static std::map<int64_t, SessionUsage> m;
    return m;
}

}  // namespace

void note_usage(int64_t session_id, SessionUsage next) {
    std::lock_guard lock(s_mutex);
    auto& map = usage_map();
    if (const auto it = map.find(session_id); it != map.end()) {
        const SessionUsage& stored = it->second;
        if (next.at < stored.at) return;
        if (stored.from_status_line && !next.from_status_line) {
            if (next.at - stored.at < kStatusLineWins) return;
            next.window = stored.window;
            next.fraction = next.window < 1 ? 0.0 : static_cast<double>(next.tokens) / static_cast<double>(next.window);
        }
    }
    next.fraction = std::clamp(next.fraction, 0.0, 1.0);
    map[session_id] = next;
}

std::optional<SessionUsage> usage_for(int64_t session_id) {
    std::lock_guard lock(s_mutex);
    const auto& map = usage_map();
    const auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

namespace detail {
void reset_usage() {
    std::lock_guard lock(s_mutex);
    usage_map().clear();
}
}  // namespace detail

}  // namespace brek::transcript_ingest
