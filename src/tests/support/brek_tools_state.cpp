// Between tests, the tool layer's process-wide state goes back to how a fresh
// process finds it: no front door listening, no reconnect sweep running, no
// app callbacks, no remembered callers (pids are reused across tests).

#include "caller_proof/caller_proof.h"
#include "harness_tools/harness_tools.h"
#include "delegation/delegation.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/setup.h"
#include "mcp_http/mcp_http.h"
#include "mcp_http/reconnect.h"
#include "mcp_http/rewrite.h"
#include "providers/http.h"
#include "role_docs/role_docs.h"
#include "session_tools/control.h"
#include "brek_route/brek_route.h"
#include "session_tools/directory.h"
#include "session_tools/messaging.h"
#include "session_tools/machines.h"
#include "session_tools/services.h"
#include "session_tools/verify.h"
#include "tests/home_fixture.h"
#include "transfer_jobs/transfer_jobs.h"

namespace brek::testing {
namespace {

void reset_tools_state() {
    mcp_http::stop();
    transfer_jobs::detail::reset();
    mcp_http::reconnect::detail::forget_sent();
    mcp_http::SPEAK.clear();
    mcp_http::SESSION_RENAMED.clear();
    mcp_handler::detail::clear_slots();
    mcp_handler::CALL_HOOKS.clear();
    mcp_handler::SETUP_SERVICES.clear();
    caller_proof::detail::clear_cache();
    session_tools::detail::reset_services();
    session_tools::detail::reset_fleet_services();
    session_tools::detail::reset_directory_services();
    session_tools::detail::reset_messaging_services();
    session_tools::detail::reset_promotions();
    session_tools::set_classifier_path_for_tests(std::nullopt);
    harness_tools::detail::set_app_port(0);
    harness_tools::detail::set_shell_time_limit(std::chrono::milliseconds(0));
    providers::detail::set_endpoints(std::nullopt);
    providers::detail::set_extra_ca_file(std::nullopt);
    delegation::services_hook().clear();
    brek_route::peer_send_hook().clear();
    role_docs::core_brief_hook().clear();
}

const ResetBetweenTests s_reset(&reset_tools_state);

}  // namespace
}  // namespace brek::testing
