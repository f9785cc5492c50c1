#pragma once
// The remote machine that a configured machine id names, as the mesh and the
// tool server hand it to the tmux module.

#include "machine/machine.h"
#include "remote_machine/remote_machine.h"

#include <optional>
#include <string_view>

namespace brek::mesh {

// The ssh target of the configured machine `machine_id` (config.json's
// "machines"), or nothing: for "local", "host", the empty id, an unknown id,
// a machine of kind "local", and when the configuration cannot be read.
std::optional<remote_machine::RemoteMachine> resolve_machine_for_mesh(std::string_view machine_id);

// The ssh target of a session's machine: nothing for this computer, else
// resolve_machine_for_mesh of its id.
std::optional<remote_machine::RemoteMachine> remote_of(const machine::MachineRef& machine);

}  // namespace brek::mesh
