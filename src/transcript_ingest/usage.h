#pragma once
// How full each session's context is, kept in memory per session row: the
// figure Claude Code's status line reports wins while it is recent, and the
// usage numbers of transcript lines keep it moving in between.

#include <cstdint>
#include <optional>

namespace brek::transcript_ingest {

struct SessionUsage {
    int64_t tokens = 0;
    int64_t window = 0;
    double fraction = 0;  // tokens / window, kept within 0..1
    double at = 0;        // seconds since the Unix epoch
    bool from_status_line = false;
};

void note_usage(int64_t session_id, SessionUsage usage);
std::optional<SessionUsage> usage_for(int64_t session_id);

namespace detail {
void reset_usage();
}  // namespace detail

}  // namespace brek::transcript_ingest
