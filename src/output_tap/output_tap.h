#pragma once
// Output taps: everything an agent session's tmux pane prints, as raw bytes,
// streamed into the system while the session lives. One worker thread per
// tapped session runs the tap script on the session's computer, reads its
// output in chunks of at most 8192 bytes, records them as raw central-stream
// output when raw capture is on, and feeds each to the ambient house-rule
// detector. A healer re-taps active sessions every 45 s. Nothing here runs
// while the central stream is switched off.

#include <cstdint>
#include <optional>
#include <string>

namespace brek::output_tap {

// Starts a tap worker for the session unless one is registered.
void ensure_for(int64_t session_id, const std::string& tmux_name, const std::string& machine_id);
// Removes the session's entry and ends its tap child.
void stop_for(int64_t session_id);
// stop_for every active session of that exact tmux name (any machine).
void stop_all_for_session(const std::string& tmux_name);
// sweep_active, then the healer thread (once).
void start_all();
// ensure_for every active session of the registry.
void sweep_active();

// Whether a tap is registered for the session (running or starting).
bool is_tapped(int64_t session_id);
// The pid of the session's tap child, once started.
std::optional<int> tap_child_pid(int64_t session_id);

}  // namespace brek::output_tap
