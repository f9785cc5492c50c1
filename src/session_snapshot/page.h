#pragma once
// Bounded slices of one session's history for the chat view, other Macs and
// hub clients: older pages walked back by a timestamp cursor, newer pages
// polled after the newest entry held.

#include "base/error.h"
#include "session_snapshot/transcript.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_snapshot {

inline constexpr int64_t kPageLimitMax = 1000;

struct SessionTranscriptPage {
    std::optional<double> next_before_ts;
    std::string tmux_session_name;
    std::string machine_id;
    std::vector<TranscriptEntry> entries;  // oldest first
    bool has_more = false;
};

// With `after`, a newer page (`before` ignored); otherwise an older page
// strictly before `before` (from the newest without it). Limits below 1 count
// as 1, above 1000 as 1000.
Result<SessionTranscriptPage> fetch_transcript_page(const std::string& tmux_name, const std::string& machine_id,
                                                    std::optional<int64_t> session_id, std::optional<double> before,
                                                    std::optional<double> after, int64_t limit);

// "YYYY-MM-DD HH:MM ZONE" in local time; UTC with " UTC" when local time cannot be had.
std::string format_local_minute(double unix_seconds);

}  // namespace brek::session_snapshot
