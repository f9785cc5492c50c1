// Recovery of uncertain deliveries, the blocked-queue notices and stale system notices.

#include "agent_delivery/agent_delivery.h"
#include "base/env.h"
#include "base/log.h"
#include "session_db/session_db.h"
#include "session_log/record.h"
#include "session_log/records.h"
#include "tmux/capture.h"
#include "tmux/paste.h"
#include "user_input/user_input.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace brek::agent_delivery {
namespace {

constexpr std::string_view kComm = "brek::comm";
constexpr std::string_view kModule = "brek_core::agent_delivery";
constexpr int64_t kOldMs = 300'000;

struct Target {
    int64_t job = 0;
    int64_t inbox_id = 0;
    std::string label;
};

Result<void> requeue(const Target& t, const std::string& reason) {
    auto q = BREK_TRY(store(BREK_TRY(session_db::memory_db())));
    if (auto r = q.retry_uncertain(t.job, reason, now_ms()); !r) return fail(r.error().text());
    log::warn(kModule, "delivery: {}: inbox #{} (job {}) requeued: {}", t.label, t.inbox_id, t.job, reason);
    return {};
}

Result<void> let_go(const Target& t, const InboxEntry& entry, const std::string& tmux_name, const std::string& reason,
                    bool busy, BoxHint box) {
    auto q = BREK_TRY(store(BREK_TRY(session_db::memory_db())));
    if (auto r = q.abandon_uncertain(t.job, "brek", reason, now_ms()); !r) return fail("abandon: " + r.error().text());
    log::warn(kComm, "delivery: {}: inbox #{} (job {}) let go after 5 min unconfirmed: {}; later messages go on",
              t.label, t.inbox_id, t.job, reason);
    (void)tell_sender_not_arrived(t.job, entry, t.inbox_id, tmux_name, busy, box);
    return {};
}

Result<void> submit(const Target& t, const std::string& reason) {
    auto q = BREK_TRY(store(BREK_TRY(session_db::memory_db())));
    if (auto r = q.submit_uncertain(t.job, reason, now_ms()); !r) return fail(r.error().text());
    return {};
}

std::string blocked_meta(int64_t job) { return "{\"blocked_job\":" + std::to_string(job) + "}"; }

Result<void> notice(const InboxEntry& to, const std::string& text, const std::optional<std::string>& meta) {
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = to.from_session;
    m.to_machine = to.from_machine;
    m.body = text;
    m.kind = "system_nudge";
    m.meta = meta;
    m.to_session_id = to.from_session_id;
    BREK_TRY(agent_inbox::send(m));
    return {};
}

}  // namespace

Result<void> recover_uncertain(int64_t session_id, const std::string& machine) {
    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_jobs(c))) return {};
    const std::string sid = std::to_string(session_id);

    std::vector<int64_t> nudges;
    {
        auto stmt = BREK_TRY(c.prepare(
            "SELECT j.id FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id JOIN agent_inbox i "
            "ON i.id=c.inbox_id WHERE j.target_node=?1 AND j.target_session=?2 AND j.state='uncertain' AND "
            "i.kind='system_nudge' AND j.state IN ('pending','leased','dispatching','uncertain') ORDER BY j.id"));
        BREK_TRY_VOID(stmt.bind_all(machine, sid));
        while (BREK_TRY(stmt.step())) nudges.push_back(stmt.int64(0));
    }
    for (int64_t job : nudges) {
        auto q = BREK_TRY(store(BREK_TRY(session_db::memory_db())));
        if (auto r = q.abandon_uncertain(job, "brek", "a system notice never holds the queue", now_ms()); !r)
            return fail("abandon: " + r.error().text());
        log::info(kModule, "delivery: #{}: system notice job {} was uncertain; let go (it never holds the queue)",
                  session_id, job);
    }

    Target t;
    int64_t updated = 0;
    {
        auto stmt = BREK_TRY(c.prepare(
            "SELECT j.id,c.inbox_id,j.updated_at_ms FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON "
            "c.job_id=j.id JOIN agent_inbox i ON i.id=c.inbox_id WHERE j.target_node=?1 AND j.target_session=?2 AND "
            "j.state='uncertain' AND i.kind<>'system_nudge' AND j.state IN ('pending','leased','dispatching',"
            "'uncertain') ORDER BY +j.id LIMIT 1"));
        BREK_TRY_VOID(stmt.bind_all(machine, sid));
        if (!BREK_TRY(stmt.step())) return {};
        t.job = stmt.int64(0);
        t.inbox_id = stmt.int64(1);
        updated = stmt.int64(2);
    }
    auto session = BREK_TRY(session_log::load_session(session_id));
    if (!session || session->status == "closed") return {};

    std::optional<tmux::RemoteMachine> remote;
    if (!session_log::is_local_machine(machine)) {
        remote = services().resolve_machine(machine);
        if (!remote) return {};
        if (services().leaves_to_hub(*remote)) {
            log::info(kModule, "delivery: #{} '{}': recovery skipped, the pane is on the hub Mac ({})", session_id,
                      session->tmux_name, machine);
            return {};
        }
    }
    const tmux::Machine where(remote);
    auto entry = BREK_TRY(agent_inbox::get(t.inbox_id));
    if (!entry) return {};
    const std::string typed = dispatch_body(session->tmux_name, *entry, t.inbox_id);
    t.label = "#" + std::to_string(session_id) + " '" + session->tmux_name + "'";
    const int64_t now = now_ms();
    const bool old = now - updated >= kOldMs;

    auto capture = tmux::capture_pane_with_escapes(session->tmux_name, 40, where);
    if (!capture) {
        if (!old) return {};
        return let_go(t, *entry, session->tmux_name, "its pane could not be read", false, BoxHint::Unknown);
    }
    if (!remote) {
        if (auto path = services().claude_transcript(session_id); path && transcript_shows(*path, t.inbox_id, false)) {
            BREK_TRY_VOID(submit(t, "the agent's transcript shows it"));
            log::info(kComm, "delivery: {}: inbox #{} (job {}) was unconfirmed; the transcript shows it", t.label,
                      t.inbox_id, t.job);
            return {};
        }
    }
    const bool busy = user_input::pane_busy(*capture);
    const auto box = user_input::composer_text(*capture);
    if (!box) {
        if (!old) return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id, "no input box was found in its pane");
        return let_go(t, *entry, session->tmux_name, "no input box was found in its pane", busy, BoxHint::Unknown);
    }
    if (box->empty()) {
        if (old) return requeue(t, "unconfirmed for 5 min with the input box empty: it did not land; delivering again");
        return {};
    }
    if (old) {
        const BoxHint hint = box_hint(*capture, typed);
        const char* reason = busy ? "the agent stayed busy and its transcript does not show it"
                             : hint == BoxHint::Other ? "its input box held other text (maybe the user's)"
                                                      : "its input box still held it";
        return let_go(t, *entry, session->tmux_name, reason, busy, hint);
    }
    if (busy) return {};
    switch (user_input::our_text(*box, typed)) {
        case user_input::OurTextMatch::Whole: {
            if (!BREK_TRY(first_time(t.job, "enter")))
                return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id,
                                     "Enter was pressed once on it and it stalled again");
            log::warn(kModule, "delivery: {}: inbox #{} (job {}) is typed in full; pressing Enter", t.label, t.inbox_id,
                      t.job);
            BREK_TRY_VOID(tmux::send_keys(session->tmux_name, "Enter", false, where));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto again = tmux::capture_pane_with_escapes(session->tmux_name, 40, where);
            const bool now_busy = again && user_input::pane_busy(*again);
            const auto now_box = again ? user_input::composer_text(*again) : std::nullopt;
            if (!again || (!now_busy && (!now_box || !now_box->empty())))
                return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id,
                                     "the input box still held the message after Enter");
            return submit(t, now_busy ? "pressed Enter; the agent is busy and holds it in its queue"
                                      : "the whole message was in the input box; pressed Enter");
        }
        case user_input::OurTextMatch::Part: {
            if (!BREK_TRY(first_time(t.job, "clear")))
                return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id,
                                     "it was already cleared once and stalled again");
            log::warn(kModule, "delivery: {}: clearing our half-typed inbox #{} (job {}) with one Ctrl-C", t.label,
                      t.inbox_id, t.job);
            BREK_TRY_VOID(tmux::send_keys(session->tmux_name, "C-c", false, where));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto again = tmux::capture_pane_with_escapes(session->tmux_name, 40, where);
            const auto now_box = again ? user_input::composer_text(*again) : std::nullopt;
            if (now_box && now_box->empty())
                return requeue(t, "our half-typed text was cleared from the input box; typing it again once");
            return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id,
                                 "the input box was not empty after one Ctrl-C");
        }
        case user_input::OurTextMatch::NotOurs:
            return alert_blocked(t.job, session_id, machine, t.label, t.inbox_id,
                                 "its input box holds text that is not this message (maybe the user's)");
    }
    return {};
}

Result<void> alert_blocked(int64_t job_id, int64_t session_id, const std::string& machine, const std::string& label,
                           int64_t inbox_id, const std::string& reason) {
    auto c = BREK_TRY(session_db::memory_db());
    std::optional<std::pair<int64_t, std::string>> head;
    {
        auto stmt = BREK_TRY(c.prepare(
            "SELECT j.id,j.state,i.kind FROM connectivity_jobs j JOIN connectivity_inbox_jobs c ON c.job_id=j.id JOIN "
            "agent_inbox i ON i.id=c.inbox_id WHERE j.target_node=?1 AND j.target_session=?2 AND j.state IN "
            "('pending','leased','dispatching','uncertain') ORDER BY j.id"));
        BREK_TRY_VOID(stmt.bind_all(machine, std::to_string(session_id)));
        while (BREK_TRY(stmt.step()))
            if (stmt.text(2) != "system_nudge") {
                head.emplace(stmt.int64(0), stmt.text(1));
                break;
            }
    }
    const bool held_by_head = head && head->second == "uncertain";
    if (!held_by_head || head->first != job_id) {
        log::info(kModule, "delivery: {}: inbox #{} (job {}): no blocked notice, the queue is held by {}", label,
                  inbox_id, job_id, held_by_head ? "Some(" + std::to_string(head->first) + ")" : std::string("None"));
        return {};
    }
    if (!BREK_TRY(first_time(job_id, "alert"))) return {};
    log::warn(kModule, "delivery: {}: inbox #{} (job {}) stays blocked: {}", label, inbox_id, job_id, reason);
    const std::string meta = blocked_meta(job_id);

    const std::string project = env::value("BREK_DELIVERY_ALERT_PROJECT").value_or("brek-terminal");
    if (auto manager = services().resolve_project_manager("local", project)) {
        const auto& [name, manager_machine, manager_id] = *manager;
        const bool same_machine = manager_machine == machine ||
                                  (session_log::is_local_machine(manager_machine) && session_log::is_local_machine(machine));
        if (manager_id == session_id && same_machine) {
            log::info(kModule,
                      "delivery: {}: the Manager's own queue is blocked by job {}; no notice to it (it would wait "
                      "behind that job)",
                      label, job_id);
        } else {
            agent_inbox::Message m;
            m.from_session = "brek";
            m.from_machine = "local";
            m.to_session = name;
            m.to_machine = manager_machine;
            m.kind = "system_nudge";
            m.meta = meta;
            m.to_session_id = manager_id;
            m.body = fmt::format(
                "[brek-system] Delivery to {} is blocked: inbox #{} (job {}) is unconfirmed and {}, so later messages "
                "to it wait. Look at its input box; once it is clear, the sender (or the recipient) resolves inbox #{} "
                "with resolve_delivery (abandon).",
                label, inbox_id, job_id, reason, inbox_id);
            if (auto sent = agent_inbox::send(m); !sent)
                log::warn(kModule, "delivery: {}: blocked notice to the Manager not sent: {}", label, sent.error().message);
        }
    }
    if (auto entry = agent_inbox::get(inbox_id); entry && *entry)
        (void)tell_sender_blocked(**entry, inbox_id, (*entry)->to_session, reason, meta);
    return {};
}

Result<void> tell_sender_blocked(const InboxEntry& entry, int64_t inbox_id, const std::string& addressed,
                                 const std::string& reason, const std::string& meta) {
    if (!entry.from_session_id) return {};
    return notice(entry,
                  fmt::format("[brek-system] Your message inbox #{} to {} is not confirmed delivered ({}). Brek has told "
                              "the brek-terminal Manager. Send it again with converse once the agent is free, or abandon "
                              "it with resolve_delivery (action abandon, inbox_id {}) if it no longer matters.",
                              inbox_id, addressed, reason, inbox_id),
                  meta);
}

Result<void> tell_sender_not_arrived(int64_t job_id, const InboxEntry& entry, int64_t inbox_id,
                                     const std::string& tmux_name, bool busy, BoxHint box) {
    if (!entry.from_session_id) return {};
    if (!BREK_TRY(first_time(job_id, "told"))) return {};
    const char* reason = busy                     ? "the agent is busy and the message is not in its conversation"
                         : box == BoxHint::Empty  ? "its input box is empty"
                         : box == BoxHint::Other  ? "its input box holds other text"
                                                  : "it is still in the agent's input box after an extra Enter";
    return notice(entry,
                  fmt::format("[brek-system] Your message inbox #{} to {} has not reached the agent after 30 s: {}. Send "
                              "it again with converse, or abandon it with resolve_delivery (action abandon, inbox_id {}) "
                              "if it no longer matters.",
                              inbox_id, tmux_name, reason, inbox_id),
                  std::nullopt);
}

Result<std::optional<std::string>> stale_notice_reason(const std::optional<std::string>& meta, int64_t inbox_id,
                                                       int64_t session_id) {
    using Answer = std::optional<std::string>;
    if (!meta) return Answer{};
    const auto j = nlohmann::json::parse(*meta, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Answer{};
    if (auto b = j.find("blocked_job"); b != j.end() && b->is_number_integer() &&
                                        !(b->is_number_unsigned() && b->get<uint64_t>() > INT64_MAX)) {
        const int64_t job = b->get<int64_t>();
        auto c = BREK_TRY(session_db::memory_db());
        std::optional<std::string> state;  // no queue at all: the job is gone too
        if (c.table_exists("connectivity_jobs"))
            state = BREK_TRY(c.query_text("SELECT state FROM connectivity_jobs WHERE id=?1", job));
        if (state != std::optional<std::string>("uncertain"))
            return Answer(fmt::format("stale notice: job {} is {} now, not uncertain", job, state.value_or("gone")));
    }
    if (auto a = j.find("machine_alert"); a != j.end() && a->is_string()) {
        auto c = BREK_TRY(session_db::memory_db());
        auto newer = BREK_TRY(c.query_int(
            "SELECT EXISTS(SELECT 1 FROM agent_inbox WHERE id>?1 AND to_session_id=?2 AND kind='system_nudge' AND "
            "json_valid(meta) AND json_extract(meta,'$.machine_alert')=?3)",
            inbox_id, session_id, a->get<std::string>()));
        if (newer.value_or(0) != 0)
            return Answer(fmt::format("stale notice: a newer {} alert is queued for this session", a->get<std::string>()));
    }
    if (auto cs = j.find("close_sessions"); cs != j.end() && cs->is_array()) {
        std::vector<int64_t> ids;
        for (const auto& v : *cs)
            if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
                ids.push_back(v.get<int64_t>());
        if (!ids.empty()) {
            bool all_closed = true;
            for (int64_t id : ids) {
                auto row = BREK_TRY(session_log::load_session(id));
                if (row && row->status != "closed") all_closed = false;
            }
            if (all_closed) {
                std::string list;
                for (size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + std::to_string(ids[i]);
                return Answer("stale notice: the old Manager(s) [" + list + "] it asks to close are closed");
            }
        }
    }
    return Answer{};
}

}  // namespace brek::agent_delivery
