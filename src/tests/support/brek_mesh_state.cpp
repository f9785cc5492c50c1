// Between tests, the mesh layer's process-wide state goes back to a fresh
// process's: the listener stopped, no subscribers, sequences, focus, callbacks,
// briefed sessions, installed services or pane delivery workers, and no test
// of resting finds another computer's own instance.

#include "fleet_node_provision/fleet_node_provision.h"
#include "hub_relay/hub_relay.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"
#include "rest_pass/rest_pass.h"
#include "rest_tool/rest_tool.h"
#include "system_watch/system_watch.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_mesh_state() {
    inbox_to_pane::detail::reset_for_tests();
    system_watch::detail::reset();
    fleet_node_provision::detail::reset();
    mesh::stop();
    mesh::detail::reset_for_tests();
    mesh::services_hook().clear();
    mesh::detail::set_background_services(true);
    rest_pass::PEER_RUNS_BREK.clear();
    rest_tool::detail::reset_fleet();
    hub_relay::detail::reset();
    hub_relay::detail::set_peer_mcp_port(54322);
}

const ResetBetweenTests s_reset(&reset_mesh_state);

}  // namespace
}  // namespace brek::testing
