// Between tests, the memory layer's process-wide state goes back to how a
// fresh process finds it: no fleet peer or hub test installed; the notes store's
// clock, picture embedder, hold readings, voice tracking and pending kick; the
// research cache's backlog flag, throttle, query cache and seams; the
// transcript ingest's usage figures, cursors and slots; the failures told;
// no digest running, its gate empty and no digest model; the memory tool's
// mirror throttle and ltm import not yet spent.

#include "agent_failure/agent_failure.h"
#include "codex_ingest/codex_ingest.h"
#include "daily_digest/daily_digest.h"
#include "goals/goals.h"
#include "goals/plan.h"
#include "memory_tool/memory_tool.h"
#include "notes/notes.h"
#include "recall_hints/recall_hints.h"
#include "research/research.h"
#include "session_digest/session_digest.h"
#include "tests/home_fixture.h"
#include "transcript_ingest/sweep.h"
#include "transcript_ingest/usage.h"

namespace brek::testing {
namespace {

void reset_memory_state() {
    goals::set_peer_test(nullptr);
    goals::set_hub_elsewhere_test(nullptr);
    notes::detail::reset();
    research::detail::reset();
    agent_failure::detail::reset();
    transcript_ingest::detail::reset_usage();
    transcript_ingest::detail::reset_sweep();
    transcript_ingest::detail::reset_embedding();
    codex_ingest::detail::reset();
    session_digest::detail::wait_idle();
    session_digest::detail::reset_gate();
    daily_digest::set_engine({});
    recall_hints::detail::reset();
    memory_tool::detail::reset();
}

const ResetBetweenTests s_reset(&reset_memory_state);

}  // namespace
}  // namespace brek::testing
