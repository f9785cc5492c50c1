#pragma once
// Repairs of states that crashes, restarts, killed tmux servers and older
// versions leave behind: terminal sessions of dead application runs, agent
// rows whose tmux session is gone, closed duplicates of rows that came back,
// rows with garbage names or ids, conversation ids bound twice or without a
// transcript, and phone and browser sessions that stopped reporting.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brek::tmux_link {

Result<int64_t> close_orphaned_sessions();
Result<int64_t> sweep_corrupt_tmux_names();
Result<int64_t> cleanup_stale_tmux_sessions();
Result<int64_t> dedup_churn_session_rows();
Result<int64_t> dedupe_agent_session_bindings();
Result<int64_t> prune_unresumable_claude_bindings();
Result<int64_t> close_stale_client_sessions(double max_age_seconds);

// The launch clean-up: installs the live tmux listing, then every step above in order (each regardless of the
// others), after the project clean-up; the number of rows
// cleanup_stale_tmux_sessions closed, or -1 when it failed.
int64_t cleanup_at_launch();

namespace detail {
// Seconds in a ps elapsed time "[days-][[hours:]minutes:]seconds"; nothing when it does not read so.
std::optional<int64_t> parse_etime(std::string_view text);
}  // namespace detail

}  // namespace brek::tmux_link
