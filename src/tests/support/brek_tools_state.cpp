// Between tests, the tool layer's process-wide state goes back to how a fresh
// process finds it: no front door listening, no reconnect sweep running, no
// app callbacks, no remembered callers (pids are reused across tests).

#include "caller_proof/caller_proof.h"
#include "harness_tools/harness_tools.h"
#include "local_chat/local_chat.h"
#include "idle_watch/idle_watch.h"
#include "delegation/delegation.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/recall_notes.h"
#include "mcp_handler/setup.h"
#include "mcp_handler/tools.h"
#include "mcp_http/mcp_http.h"
#include "mcp_http/reconnect.h"
#include "mcp_http/rewrite.h"
#include "providers/http.h"
#include "role_docs/role_docs.h"
#include "subagent/subagent.h"
#include "session_tools/control.h"
#include "brek_route/brek_route.h"
#include "session_tools/directory.h"
#include "session_tools/messaging.h"
#include "session_tools/machines.h"
#include "session_tools/services.h"
#include "session_tools/verify.h"
#include "tests/home_fixture.h"
#include "transfer_jobs/transfer_jobs.h"
#include "voice_tool/voice_tool.h"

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
    mcp_handler::RECALL_LEDGER.clear();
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
    local_chat::set_chat_fns(nullptr, nullptr);
    voice_tool::detail::reset();
    subagent::detail::reset_model_loader();
    idle_watch::detail::reset();
    mcp_handler::HANDOVER_TOOL.clear();
    mcp_handler::REST_TOOL.clear();
}

const ResetBetweenTests s_reset(&reset_tools_state);

}  // namespace
}  // namespace brek::testing
