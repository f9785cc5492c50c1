// Between tests, the delivery layer's process-wide state goes back to how a
// fresh process finds it: background notices and handover finishes written,
// no strikes or turn-notice times, no pending handover, no handover services;
// the pull inbox's server, secret look-ups, wake-up services and web host at
// their defaults.

#include "manager_handover/manager_handover.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/mail.h"
#include "pull_inbox/poll.h"
#include "report_shape/report_shape.h"
#include "tests/home_fixture.h"
#include "user_notice/user_notice.h"

namespace brek::testing {
namespace {

void reset_delivery_state() {
    report_shape::detail::wait_idle();
    report_shape::detail::reset_counters();
    manager_handover::detail::wait_idle();
    manager_handover::detail::forget_pending();
    manager_handover::set_services({});
    pull_inbox::set_server({});
    pull_inbox::set_secrets(pull_inbox::default_secrets());
    pull_inbox::set_wake_services(pull_inbox::default_wake_services());
    pull_inbox::set_web_host("mail.google.com");
    user_notice::dashboard_hook().clear();
}

const ResetBetweenTests s_reset(&reset_delivery_state);

}  // namespace
}  // namespace brek::testing
