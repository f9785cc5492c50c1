#include "snapshot_capture/mesh_binding.h"

#include "node_client/mesh_machine.h"
#include "tmux/panes.h"
#include "tmux/sessions.h"
#include "tmux_link/bindings.h"

#include <system_error>
#include <thread>

namespace brek::snapshot_capture {

void bind_registered_session(const std::string& machine_id, const std::string& tmux_name, int64_t session_id) {
    const tmux::Machine machine(mesh::resolve_machine_for_mesh(machine_id));
    if (auto identity = tmux::session_identity(tmux_name, machine))
        (void)tmux_link::set_session_native_id(session_id, identity->first, identity->second);
    auto ids = tmux::pane_ids(tmux_name, machine);
    if (!ids) return;
    (void)tmux_link::set_pane_binding(session_id, ids->first, ids->second);
    (void)tmux::setenv(tmux_name, "BREK_SESSION_ID", std::to_string(session_id), machine);
    (void)tmux::setenv(tmux_name, "BREK_PANE_ID", ids->first, machine);
}

void start_registered_session_binding(std::string machine_id, std::string tmux_name, int64_t session_id) {
    // Best effort by design: a thread that cannot start leaves the row unbound,
    // as a session that ended before the binding would.
    try {
        std::thread([machine_id = std::move(machine_id), tmux_name = std::move(tmux_name), session_id] {
            bind_registered_session(machine_id, tmux_name, session_id);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace brek::snapshot_capture
