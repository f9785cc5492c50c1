#pragma once
// The hand-over point to the pane-snapshot watcher for input typed on the
// phone: when the phone submits a line into a session, the watcher polls that
// pane for a while so the answer is captured. The watcher installs its handler
// when it starts; without one the submission is only noted by the caller.

#include <functional>
#include <string>

namespace brek::session_snapshot {

using PhoneSubmitHandler = std::function<void(const std::string& tmux_name, const std::string& machine_id)>;

// Replaces the handler (an empty function removes it).
void set_phone_submit_handler(PhoneSubmitHandler handler);

// Tells the watcher that phone input with a carriage return reached the session.
// Must return at once; never fails.
void on_phone_submit(const std::string& tmux_name, const std::string& machine_id);

}  // namespace brek::session_snapshot
