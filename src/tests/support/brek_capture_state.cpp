// Between tests, the capture layer's process-wide state goes back to how a
// fresh process finds it: no pane has a previous capture or a throttle.

#include "snapshot_capture/snapshot_capture.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_capture_state() {
    snapshot_capture::detail::reset_for_tests();
}

const ResetBetweenTests s_reset(&reset_capture_state);

}  // namespace
}  // namespace brek::testing
