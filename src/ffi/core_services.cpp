// The core's own watchers and the slots lower layers leave for higher ones,
// installed once when the application first calls in. Each stays quiet until
// its own switch is on.

#include "ffi/core_services.h"

#include "ffi/helpers_services.h"
#include "agent_failure/agent_failure.h"
#include "central_stream/turns.h"
#include "house_rule_watch/house_rule_watch.h"
#include "language_reminder/language_reminder.h"
#include "manager_handover/manager_handover.h"
#include "mcp_handler/mcp_handler.h"
#include "report_shape/report_shape.h"
#include "session_digest/session_digest.h"
#include "session_tools/messaging.h"
#include "snapshot_capture/turn_end.h"

#include <mutex>

namespace brek::ffi {

void install_core_services() {
    static std::once_flag once;
    std::call_once(once, [] {
        house_rule_watch::install();
        install_helper_services();
        house_rule_watch::set_interrupter([](int64_t id, const std::string& message, const std::string& origin) {
            return session_tools::interrupt_and_inject(id, message, origin, std::nullopt, std::nullopt);
        });
        language_reminder::install();
        central_stream::update_listeners([](central_stream::Listeners& l) {
            l.report_shape = [](int64_t cs_session_id, const std::string&, const std::string&, const std::string& role,
                                const std::string& content, double started_at) {
                report_shape::observe_agent_turn(cs_session_id, role, content, started_at);
            };
        });
        // A pending Manager handover finishes on the new Manager's own first
        // call, which only a front door can prove.
        mcp_handler::CALL_HOOKS.update([](mcp_handler::CallHooks& h) {
            h.on_tool_call = [](std::optional<int64_t> caller, bool proven) {
                if (proven && caller && *caller >= 1) manager_handover::on_tool_call(true, *caller);
            };
        });
        snapshot_capture::TurnEndHooks hooks;
        hooks.check_pane = [](const std::string& tmux_name, const std::string& machine_id, const std::string& screen) {
            (void)agent_failure::check_pane(tmux_name, machine_id, screen);
        };
        hooks.digest = [](const std::string& tmux_name, const std::string& machine_id) {
            session_digest::maybe_digest_session(tmux_name, machine_id);
        };
        snapshot_capture::set_turn_end_hooks(std::move(hooks));
    });
}

}  // namespace brek::ffi
