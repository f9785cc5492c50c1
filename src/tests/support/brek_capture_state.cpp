// Between tests, the capture layer's process-wide state goes back to how a
// fresh process finds it: no pane has a previous capture or a throttle, no
// agent transcript has progress, no turn-end hooks are installed, and no
// unknown model was warned about.

#include "agent_transcript/agent_transcript.h"
#include "context_window/context_window.h"
#include "snapshot_capture/snapshot_capture.h"
#include "snapshot_capture/turn_end.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_capture_state() {
    snapshot_capture::detail::reset_for_tests();
    snapshot_capture::set_turn_end_hooks({});
    agent_transcript::detail::reset_for_tests();
    context_window::detail::reset();
}

const ResetBetweenTests s_reset(&reset_capture_state);

}  // namespace
}  // namespace brek::testing
