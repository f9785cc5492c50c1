#include "remote_transcript/remote_transcript.h"

namespace brek::remote_transcript {

bool Backoff::allowed(const std::string& peer, double now) const {
    const auto it = m_not_before.find(peer);
    return it == m_not_before.end() || now >= it->second;
}

double Backoff::failed(const std::string& peer, std::string_view error, double now) {
    const double delay = is_old_build(error) ? kOldBuildDelay : kFailureDelay;
    m_not_before[peer] = now + delay;
    return delay;
}

void Backoff::answered(const std::string& peer) { m_not_before.erase(peer); }

bool Backoff::is_old_build(std::string_view error) {
    // The two spellings older tool servers use; other casings are a different failure.
    return error.find("Unknown tool") != std::string_view::npos || error.find("unknown tool") != std::string_view::npos;
}

std::optional<int64_t> pick(const std::vector<Candidate>& candidates, std::optional<int64_t> wanted_stamp) {
    if (wanted_stamp && *wanted_stamp > 0) {
        std::optional<int64_t> best;
        for (const auto& c : candidates)
            if (c.created_stamp == wanted_stamp && (!best || c.row_id > *best)) best = c.row_id;
        if (best) return best;
    }
    if (candidates.size() == 1) return candidates.front().row_id;
    return std::nullopt;
}

}  // namespace brek::remote_transcript
