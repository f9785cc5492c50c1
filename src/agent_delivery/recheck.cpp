// Rechecking submitted messages that the transcript still lacks.

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/text.h"
#include "session_db/session_db.h"
#include "session_log/records.h"
#include "tmux/capture.h"
#include "tmux/paste.h"
#include "user_input/user_input.h"

#include <thread>

namespace brek::agent_delivery {

Result<void> recheck_unacknowledged(int64_t session_id, const std::string& machine) {
    constexpr std::string_view kComm = "brek::comm";
    const std::string m = text::trim(machine);
    if (!(m.empty() || m == "local" || m == "host")) return {};
    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_jobs(c))) return {};
    BREK_TRY_VOID(ensure_action_table(c));
    const int64_t now = now_ms();
    int64_t job = 0, inbox_id = 0;
    {
        auto stmt = BREK_TRY(c.prepare(
            "SELECT j.id, c.inbox_id FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id JOIN "
            "agent_inbox i ON i.id=c.inbox_id WHERE j.target_node=?1 AND j.target_session=?2 AND j.state='submitted' "
            "AND i.kind IN ('message','report','report_reply') AND j.updated_at_ms BETWEEN ?3 AND ?4 AND NOT EXISTS "
            "(SELECT 1 FROM delivery_uncertain_actions a WHERE a.job_id=j.id AND a.action='recheck') ORDER BY j.id "
            "LIMIT 1"));
        BREK_TRY_VOID(stmt.bind_all(machine, std::to_string(session_id), now - 600'000, now - 30'000));
        if (!BREK_TRY(stmt.step())) return {};
        job = stmt.int64(0);
        inbox_id = stmt.int64(1);
    }
    const auto transcript = services().claude_transcript(session_id);
    if (!transcript) return {};
    if (transcript_shows(*transcript, inbox_id, false)) {
        BREK_TRY(first_time(job, "recheck"));
        return {};
    }
    auto session = BREK_TRY(session_log::load_session(session_id));
    if (!session || session->status == "closed") return {};
    const std::string capture =
        tmux::capture_pane_with_escapes(session->tmux_name, 40, tmux::Machine::local()).value_or("");
    if (user_input::pane_busy(capture)) return {};
    if (!BREK_TRY(first_time(job, "recheck"))) return {};
    auto entry = BREK_TRY(agent_inbox::get(inbox_id));
    if (!entry) return {};
    const std::string label = "#" + std::to_string(session_id) + " '" + session->tmux_name + "'";
    const std::string typed = dispatch_body(session->tmux_name, *entry, inbox_id);
    const BoxHint box = box_hint(capture, typed);
    const std::string evidence = submit_evidence(session->tmux_name, false, std::nullopt);
    if (box == BoxHint::Empty) {
        log::warn(kComm,
                  "delivery: {}: inbox #{} (job {}) submitted but never arrived and the box is empty; typing it again; {}",
                  label, inbox_id, job, evidence);
        // Dated five minutes back so the next recovery pass takes it as an old
        // uncertain job with an empty box, which it requeues.
        BREK_TRY(c.execute("UPDATE connectivity_jobs SET state='uncertain', last_error=?2, updated_at_ms=?3 WHERE id=?1 "
                           "AND state='submitted'",
                           job, "15d: submitted, never arrived, the input box empty: typing it again",
                           now_ms() - 300'000));
        return {};
    }
    if (box == BoxHint::Ours || box == BoxHint::Unknown) {
        log::warn(kComm, "delivery: {}: inbox #{} (job {}) submitted 30 s+ ago, not in the transcript; pressing Enter; box {}; {}",
                  label, inbox_id, job, name(box), evidence);
        BREK_TRY_VOID(tmux::send_keys(session->tmux_name, "Enter", false, tmux::Machine::local()));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (transcript_shows(*transcript, inbox_id, false)) {
            log::info(kComm, "delivery: {}: inbox #{} arrived after the 15d Enter", label, inbox_id);
            return {};
        }
    }
    log::warn(kComm, "delivery: {}: inbox #{} (job {}) still not arrived; telling the sender; box {}; {}", label,
              inbox_id, job, name(box), evidence);
    return tell_sender_not_arrived(job, *entry, inbox_id, session->tmux_name, false, box);
}

}  // namespace brek::agent_delivery
