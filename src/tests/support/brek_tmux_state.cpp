// Between tests, the tmux layer's process-wide state goes back to how a fresh
// process finds it: the mirror's tables (a test may leave them poisoned), the
// remembered homes of other machines and paths of agents (each test has its
// own), the socket check's rate limit, the installed detector, the tmux
// control client and this machine's names as the hub choice knows them; the
// application's helper slots, the specialists' memory store and the resting wait steps.

#include "agent_paths/agent_paths.h"
#include "helpers/helpers.h"
#include "resting/candidates.h"
#include "specialists/specialists.h"
#include "ambient_detect/ambient_detect.h"
#include "hub/hub.h"
#include "mirror/state.h"
#include "tests/home_fixture.h"
#include "tmux/control.h"
#include "tmux/remote_files.h"
#include "tmux_socket/tmux_socket.h"

namespace brek::testing {
namespace {

void reset_tmux_state() {
    mirror::detail::reset_for_tests();
    tmux::detail::forget_remote_homes();
    tmux_socket::detail::reset_rate_limit();
    agent_paths::detail::forget_all();
    ambient_detect::set_detector({});
    tmux::control::stop_client();
    hub::detail::forget_own_names();
    helpers::detail::reset();
    specialists::STORE.clear();
    resting::detail::set_wait_steps(0.5, 3.0);
}

const ResetBetweenTests s_reset(&reset_tmux_state);

}  // namespace
}  // namespace brek::testing
