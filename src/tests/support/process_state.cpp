// Every core test runs under a home of its own ("tests/home_fixture.h"), and
// between tests the state the core keeps per process goes back to how a fresh
// process finds it: the shared sessions.db connection and the other
// connections and caches that were opened under the last test's HOME, and
// every hook a test installed (most capture the finished fixture).

#include "agent_inbox/agent_inbox.h"
#include "agent_paths/agent_paths.h"
#include "ambient_detect/ambient_detect.h"
#include "base/log.h"
#include "central_stream/raw_stream.h"
#include "decisions/session_removed.h"
#include "machine/machine.h"
#include "mesh/world_fanout.h"
#include "mirror/state.h"
#include "receipts/receipts.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "session_log/terminal_log.h"
#include "session_snapshot/phone_submit.h"
#include "tests/home_fixture.h"
#include "tmux/remote_files.h"
#include "tmux_socket/tmux_socket.h"

namespace brek::testing {
namespace {

void reset_core_state() {
    session_log::detail::reset_app_run_for_tests();
    mirror::detail::reset_for_tests();
    central_stream::detail::close_chunk_connection();
    central_stream::detail::reset_switch_cache();
    session_log::set_live_session_lister({});
    machine::detail::reset_for_tests();
    tmux::detail::forget_remote_homes();
    tmux_socket::detail::reset_rate_limit();
    agent_paths::detail::forget_all();
    mesh::set_world_event_sink({});
    agent_inbox::set_backend({});
    receipts::set_recorder({});
    decisions::set_removal_handlers({});
    ambient_detect::set_detector({});
    session_snapshot::set_phone_submit_handler({});
    log::detail::reset_for_tests();
}

[[maybe_unused]] const bool s_installed = (install_per_test_home(&reset_core_state), true);

}  // namespace
}  // namespace brek::testing
