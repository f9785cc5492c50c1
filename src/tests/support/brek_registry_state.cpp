// Between tests, the registry layer's process-wide state goes back to how a
// fresh process finds it: what was opened under the last test's HOME (the
// run and its lock, the session writer's and the raw chunks' connections),
// caches of that HOME's files and machines, and every hook a test installed
// (most capture the finished fixture), and the read-only connections threads
// keep. The shared sessions.db connection follows HOME by itself.

#include "agent_inbox/agent_inbox.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "decisions/decisions.h"
#include "decisions/session_removed.h"
#include "language_reminder/language_reminder.h"
#include "gate_outbox/gate_outbox.h"
#include "inbox_receipts/inbox_receipts.h"
#include "machine/machine.h"
#include "manager_call/manager_call.h"
#include "manager_workspace/manager_workspace.h"
#include "mesh/world_fanout.h"
#include "previews/previews.h"
#include "receipts/receipts.h"
#include "scheduler/tick.h"
#include "session_db/session_db.h"
#include "session_log/live_tmux.h"
#include "session_log/manager_notice.h"
#include "session_log/manager_watch.h"
#include "session_log/terminal_log.h"
#include "session_snapshot/phone_submit.h"
#include "terminal_session/terminal_session.h"
#include "tests/home_fixture.h"
#include "voice_cues/voice_cues.h"
#include "voices/voices.h"

namespace brek::testing {
namespace {

void reset_registry_state() {
    previews::detail::reset();
    session_log::detail::reset_app_run_for_tests();
    session_db::forget_read_connections();
    central_stream::detail::reset_switch_cache();
    central_stream::detail::reset_backfill_guard();
    language_reminder::detail::reset();
    session_log::set_live_session_lister({});
    machine::detail::reset_for_tests();
    mesh::set_world_event_sink({});
    agent_inbox::set_backend({});
    receipts::set_recorder({});
    decisions::set_removal_handlers({});
    decisions::detail::reset_for_tests();
    receipts::detail::reset_for_tests();
    inbox_receipts::detail::reset_for_tests();
    gate_outbox::set_gate_call({});
    manager_call::set_apns_fn(nullptr);
    manager_call::journal_hook().clear();
    manager_workspace::set_channel_listener(nullptr);
    scheduler::tick_services().clear();
    session_snapshot::set_phone_submit_handler({});
    session_log::manager_notice::detail::forget_told();
    session_log::manager_watch::set_goal_line_reader({});
    terminal_session::output_handlers().clear();
    voices::detail::reset();
    voice_cues::detail::reset();
}

const ResetBetweenTests s_reset(&reset_registry_state);

}  // namespace
}  // namespace brek::testing
