#pragma once
// When an agent finishes a turn, up to five short, durable facts of its
// session go into the project's memory (decisions, roadblocks, progress, next
// steps, context, other durable facts), distilled by the on-device digest
// model from the session's conversation. At most one digest per project per
// 180 seconds.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brek::session_digest {

// Decides and, when due, digests on a "session-digest" thread of its own.
void maybe_digest_session(const std::string& tmux_name, const std::string& machine_id);
// The digest itself: the number of memory records stored, or why none could be.
Result<int> digest_session(int64_t project_id, const std::string& tmux_name, const std::string& machine_id);

struct DigestLine {
    std::string category;
    std::string title;
    std::string body;
    bool operator==(const DigestLine&) const = default;
};
// The model's answer read as "category | title | body" lines; bad lines are dropped.
std::vector<DigestLine> parse_answer(std::string_view answer);
std::string prompt_for(std::string_view conversation);

namespace detail {
// Waits until no digest thread runs, and forgets the per-project gate.
void wait_idle();
void reset_gate();
}  // namespace detail

}  // namespace brek::session_digest
