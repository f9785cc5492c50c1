#pragma once
// The registry's everyday questions: which sessions are open, which the phone,
// the mesh and other computers may see, which hear voice broadcasts, which
// earlier sessions of a folder can be resumed, when each tmux session last
// showed activity, which idle agents could be rested; and the marks that put
// an agent to rest and wake it, the touch of an open row, and the once-only
// claim of a nudge.

#include "base/error.h"
#include "base/sqlite.h"
#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::session_log {

struct RestCandidateRow {
    int64_t id = 0;
    std::string tmux_name;
    std::optional<std::string> agent_kind;
    std::optional<std::string> agent_session_id;
    std::optional<double> created_at;
    std::optional<double> last_event_at;
    std::optional<double> last_input_at;
    std::optional<double> last_turn_end_at;
    std::optional<double> last_inbox_at;
};

// (machine id, tmux name): how conversation_events knows a session.
using SessionKey = std::pair<std::string, std::string>;

struct TmuxActivity {
    std::string machine_id;
    std::string tmux_name;
    double last_event_at = 0;
};

Result<std::vector<TmuxSessionRecord>> list_active_sessions();
Result<std::vector<TmuxSessionRecord>> list_mesh_visible_sessions();
Result<std::vector<int64_t>> list_voice_broadcast_sessions();
Result<std::vector<TmuxSessionRecord>> prior_sessions_for_project(const std::string& machine_id,
                                                                  const std::string& project_path);
Result<std::vector<std::string>> open_agent_machines();

Result<std::vector<TmuxActivity>> last_activity_by_tmux(double since);
Result<std::vector<SessionKey>> recently_active_tmux_keys(double since);
Result<std::vector<SessionKey>> recently_created_tmux_keys(double since);

Result<void> touch_session_on_machine(const std::string& tmux_name, const std::string& machine_id);

Result<std::vector<RestCandidateRow>> rest_candidate_rows_on(const std::string& machine_id);
Result<std::vector<RestCandidateRow>> rest_candidate_rows();

Result<bool> mark_session_resting(int64_t id, const std::string& reason);
Result<void> unmark_session_resting(int64_t id);
Result<bool> close_resting_session(int64_t id);
Result<bool> claim_session_nudge(int64_t id, const std::string& nudge_id);

// Submitted messages of a tmux name in [start, end]; any failure counts as 0.
int64_t count_submissions_in_window(const std::string& tmux_name, double start, double end);

// Owners of open terminal sessions whose application run is not recorded, other than own_pid.
Result<std::vector<int64_t>> unowned_open_pids(sql::Connection& conn, int64_t own_pid);

}  // namespace brek::session_log
