// Between tests, the delivery layer's process-wide state goes back to how a
// fresh process finds it: background notices and handover finishes written,
// no strikes or turn-notice times, no pending handover, no handover services.

#include "manager_handover/manager_handover.h"
#include "report_shape/report_shape.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_delivery_state() {
    report_shape::detail::wait_idle();
    report_shape::detail::reset_counters();
    manager_handover::detail::wait_idle();
    manager_handover::detail::forget_pending();
    manager_handover::set_services({});
}

const ResetBetweenTests s_reset(&reset_delivery_state);

}  // namespace
}  // namespace brek::testing
