#pragma once
// A session registered through the mesh hub, tied to its live tmux session:
// tmux's own identity and the pane binding go into the registry row, and the
// row id and pane id into the session's environment (BREK_SESSION_ID,
// BREK_PANE_ID) for the processes started there afterwards.

#include <cstdint>
#include <string>

namespace brek::snapshot_capture {

// Runs the binding on a thread of its own and returns at once.
void start_registered_session_binding(std::string machine_id, std::string tmux_name, int64_t session_id);
// The binding itself, best effort: what tmux cannot answer is left out.
void bind_registered_session(const std::string& machine_id, const std::string& tmux_name, int64_t session_id);

}  // namespace brek::snapshot_capture
