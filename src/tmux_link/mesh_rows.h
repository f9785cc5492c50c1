#pragma once
// Registry rows of sessions that register with this computer's mesh hub
// (agents here or elsewhere, phones, browsers), their detaching when the peer
// leaves, and the messages that pass through the mesh for a session.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brek::tmux_link {

// The open row of that name and machine, refreshed and active, or a new row.
Result<int64_t> register_mesh_session(const std::string& tmux_name, const std::string& machine_id,
                                      const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_path, const std::string& role);
// Always a new row.
Result<int64_t> register_new_mesh_session(const std::string& tmux_name, const std::string& machine_id,
                                          const std::optional<std::string>& project_name,
                                          const std::optional<std::string>& project_path, const std::string& role);
// Detaches the active rows of that name on every machine.
Result<void> unregister_mesh_session(const std::string& tmux_name);
// direction "in" or "out".
Result<void> record_mesh_event(const std::string& tmux_name, const std::string& machine_id,
                               const std::string& direction, const std::string& source, const std::string& peer,
                               const std::string& content);

}  // namespace brek::tmux_link
