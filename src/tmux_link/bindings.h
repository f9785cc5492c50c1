#pragma once
// Pane bindings in the registry: the tmux pane a session row's agent runs in
// (pane and window ids) and the identity of its tmux session (native id and
// creation time), which tells the bound session from a later one that reuses
// its name. Written plainly while a session starts, or in the verified way
// after the caller read the binding from tmux within a deadline: then only
// while the row still is the open row of that name, machine and role, and
// read back inside the same transaction before it commits.

#include "base/error.h"
#include "base/sqlite.h"
#include "process.h"
#include "tmux/panes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::tmux_link {

Result<void> set_pane_binding(int64_t id, const std::string& pane_id, const std::string& window_id);
Result<void> set_session_native_id(int64_t id, const std::string& native_id, std::optional<int64_t> created_at);

// "$" followed by one or more ASCII digits.
bool is_valid_tmux_native_id(std::string_view text);

Result<void> set_verified_pane_binding(int64_t id, const std::string& tmux_name, const std::string& machine_id,
                                       const std::optional<std::string>& expected_role,
                                       const tmux::PaneBinding& binding, process::Deadline deadline);
Result<void> revive_verified_pane_binding(int64_t id, const std::string& tmux_name, const std::string& machine_id,
                                          const std::optional<std::string>& expected_role,
                                          const tmux::PaneBinding& binding, process::Deadline deadline);
// On the caller's own connection; true when the binding or the status was written.
Result<bool> persist_verified_pane_binding(sql::Connection& conn, int64_t id, const std::string& tmux_name,
                                           const std::string& machine_id,
                                           const std::optional<std::string>& expected_role,
                                           const tmux::PaneBinding& binding, process::Deadline deadline,
                                           bool activate);

// Active rows of the machine without a pane: (id, tmux name).
Result<std::vector<std::pair<int64_t, std::string>>> sessions_needing_pane_binding(const std::string& machine_id);

// Clears the panes of rows whose pane tmux no longer lists under their name.
// live_panes: (pane id, tmux session name). An empty list clears nothing.
Result<int64_t> clear_stale_pane_bindings(const std::string& machine_id,
                                          const std::vector<std::pair<std::string, std::string>>& live_panes);

// Marks the row of an attached tmux session active (creating one when there is none).
Result<int64_t> activate_pane_session(const std::string& tmux_name, const std::string& machine_id);

}  // namespace brek::tmux_link
