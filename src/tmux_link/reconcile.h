#pragma once
// Bringing the registry back in line with the tmux sessions that really run:
// every live session of a machine is bound to exactly one row (by the row id
// it carries, by its tmux identity, or by its name, or a new row), rows no
// live session stands for are closed, and the row id of each live session is
// handed back so the application's panes can be tied to rows. Also: binding
// this computer's live sessions to projects by their folder, and the agent
// sessions that can be resumed after a shutdown.

#include "base/error.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brek::tmux_link {

struct LiveTmuxEntry {
    std::string tmux_name;
    bool is_attached_in_app = false;
    bool is_attached_in_tmux = false;
    std::optional<std::string> cwd;
    std::optional<std::string> native_id;  // kept only when "$" and digits
    int64_t tmux_created_at = 0;           // > 0: known
    int64_t runtime_session_id = 0;        // > 0: known
};

// (tmux name, row id) for each live entry, in input order. An empty list closes nothing.
Result<std::vector<std::pair<std::string, int64_t>>> reconcile_tmux_machine(const std::string& machine_id,
                                                                           const std::vector<LiveTmuxEntry>& live);

// Stores project and tmux identity of every live local session from its folder; rows changed.
Result<int64_t> rebind_local_sessions_by_cwd();

// Open local Claude Code and Codex rows of the last 7 days that hold a
// conversation and whose tmux session is not live, newest first, one per conversation.
Result<std::vector<session_log::TmuxSessionRecord>> restorable_after_shutdown(const std::set<std::string>& live_names);

// The names of this computer's live tmux sessions (a failed listing gives none).
std::set<std::string> live_local_tmux_names();

// Records that old_id now stands for canonical_id.
Result<void> record_session_alias(sql::Connection& conn, int64_t old_id, int64_t canonical_id, double now);

}  // namespace brek::tmux_link
