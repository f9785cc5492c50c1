// The core's own watchers and the slots lower layers leave for higher ones,
// installed once when the application first calls in. Each stays quiet until
// its own switch is on.

#include "ffi/core_services.h"

#include "ffi/fleet_services.h"
#include "ffi/helpers_services.h"
#include "ffi/reach_services.h"
#include "ffi/knowledge_services.h"
#include "ffi/voice_services.h"
#include "ffi/upkeep_services.h"
#include "ffi/memory_tool_services.h"
#include "agent_failure/agent_failure.h"
#include "central_stream/turns.h"
#include "house_rule_watch/house_rule_watch.h"
#include "language_reminder/language_reminder.h"
#include "manager_handover/manager_handover.h"
#include "inbox_tool/inbox_tool.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/secret.h"
#include "pull_inbox/imap.h"
#include "health/health.h"
#include "mesh_hub/services.h"
#include "recall_hints/recall_hints.h"
#include "report_shape/report_shape.h"
#include "scheduler/tasks.h"
#include "scheduler/times.h"
#include "screens/screens.h"
#include "session_digest/session_digest.h"
#include "session_tools/messaging.h"
#include "snapshot_capture/turn_end.h"

#include <mutex>

namespace brek::ffi {

void install_core_services() {
    static std::once_flag once;
    std::call_once(once, [] {
        house_rule_watch::install();
        install_model_services();
        install_helper_services();
        install_reach_services();
        install_knowledge_services();
        install_voice_services();
        install_upkeep_services();
        install_fleet_services();
        install_memory_tool_services();
        house_rule_watch::set_interrupter([](int64_t id, const std::string& message, const std::string& origin) {
            return session_tools::interrupt_and_inject(id, message, origin, std::nullopt, std::nullopt);
        });
        language_reminder::install();
        recall_hints::install();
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

        // Screen apps' agent passes are scheduled tasks; the scheduler sits above the screens.
        namespace app_log = screens::app_log;
        app_log::SCHEDULER.set(app_log::Scheduler{
            [](std::string_view when, int64_t now) -> Result<app_log::ParsedWhen> {
                auto parsed = BREK_TRY(scheduler::parse_when(when, static_cast<double>(now)));
                app_log::ParsedWhen out;
                if (parsed.repeat.kind != scheduler::Repeat::Kind::Once) out.repeat = parsed.repeat.store();
                out.next_run = static_cast<int64_t>(parsed.first_run);
                return out;
            },
            [](sql::Connection& conn) { return scheduler::create_table(conn); },
            [](sql::Connection& conn) -> Result<std::vector<app_log::SchedulerTask>> {
                std::vector<app_log::SchedulerTask> out;
                for (const auto& t : BREK_TRY(scheduler::active_into(conn)))
                    out.push_back({t.id, t.task, t.when_text, t.target_project.value_or("")});
                return out;
            },
            [](sql::Connection& conn, const app_log::PassTask& pass) -> Result<int64_t> {
                scheduler::NewScheduled task;
                task.task = pass.task;
                task.when_text = pass.when_text;
                task.repeat = pass.repeat ? scheduler::Repeat::load(*pass.repeat) : scheduler::Repeat::once();
                task.target_kind = "session";
                task.target_project = pass.target_project;
                task.next_run = static_cast<double>(pass.next_run);
                return scheduler::add_into(conn, task);
            }});
        // The hub's start runs the Health app's launch step on "app-pass-sync".
        mesh::services_hook().update([](mesh::Services& s) { s.app_pass_sync = [] { health::at_launch(); }; });
        // The mail inbox reads its login from the user's secret store through the application.
        auto secrets = pull_inbox::default_secrets();
        secrets.names = [] { return inbox_tool::protected_secret_names(); };
        secrets.value = [](const std::string& name, const std::string& reason) {
            return mcp_handler::protected_secret(name, reason);
        };
        pull_inbox::set_secrets(std::move(secrets));
    });
}

}  // namespace brek::ffi
