#pragma once
// Ties the registry to this computer's tmux server: the start sequence (and
// tests) install the private server's session listing as the registry's
// source of live tmux sessions. Until then the registry sees none.

#include "base/error.h"
#include "session_log/live_tmux.h"

#include <string_view>
#include <vector>

namespace brek::tmux_link {

// The live sessions of the private tmux server; no server means none.
Result<std::vector<session_log::LiveTmuxSession>> list_local_tmux_sessions();

// set_live_session_lister(list_local_tmux_sessions).
void install_live_tmux_lister();

// One "name|$id|created" line per session; lines whose name or id tmux could
// not have given are dropped, so nothing odd is ever reused as a target.
std::vector<session_log::LiveTmuxSession> parse_live_sessions(std::string_view output);

}  // namespace brek::tmux_link
