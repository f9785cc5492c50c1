// Draining one due delivery of a session: checks, route, socket or typing, outcome.

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/text.h"
#include "claude_socket/claude_socket.h"
#include "session_db/session_db.h"
#include "session_log/record.h"
#include "session_log/records.h"
#include "tmux/panes.h"
#include "tmux/paste.h"
#include "tmux/sessions.h"
#include "world/world.h"

#include <algorithm>
#include <thread>

namespace brek::agent_delivery {
namespace {

constexpr std::string_view kComm = "brek::comm";
constexpr std::string_view kModule = "brek_core::agent_delivery";
constexpr int64_t kLeaseMs = 60'000;

int64_t backoff(int64_t attempts) { return 1000LL << std::min<int64_t>(attempts, 6); }

// Each queue update is its own transaction on its own connection.
Result<delivery::Store> fresh_store() { return store(BREK_TRY(session_db::memory_db())); }

Result<void> fail_job(const delivery::Lease& lease, const std::string& reason) {
    auto q = BREK_TRY(fresh_store());
    if (auto r = q.fail_before_dispatch(lease, reason, now_ms()); !r) return fail(r.error().text());
    return {};
}

Result<void> put_back(const delivery::Lease& lease, const std::string& reason, int64_t at) {
    auto q = BREK_TRY(fresh_store());
    if (auto r = q.retry_before_dispatch(lease, reason, now_ms(), at); !r) return fail(r.error().text());
    return {};
}

Result<void> begin(const delivery::Lease& lease) {
    auto q = BREK_TRY(fresh_store());
    if (auto r = q.begin_dispatch(lease, now_ms()); !r) return fail(r.error().text());
    return {};
}

Result<void> record_submitted(const delivery::Lease& lease, std::optional<int64_t> inbox_id) {
    auto q = BREK_TRY(fresh_store());
    auto r = q.submitted_with(lease, now_ms(), [&](sql::Connection& c) -> Result<void> {
        if (inbox_id)
            BREK_TRY(c.execute("UPDATE agent_inbox SET status=CASE WHEN status='read' THEN 'read' ELSE 'delivered' END,\n"
                               "                            delivered_at=coalesce(delivered_at,strftime('%s','now')) WHERE id=?1",
                               *inbox_id));
        else
            BREK_TRY(c.execute("UPDATE agent_inbox SET status=CASE WHEN status='read' THEN 'read' ELSE 'delivered' END,\n"
                               "                    delivered_at=coalesce(delivered_at,strftime('%s','now'))\n"
                               "                    WHERE id=(SELECT inbox_id FROM connectivity_inbox_jobs WHERE job_id=?1)",
                               lease.receipt.id));
        return {};
    });
    if (!r) return fail(r.error().text());
    return {};
}

Result<void> record_uncertain(const delivery::Lease& lease, const std::string& reason) {
    auto q = BREK_TRY(fresh_store());
    if (auto r = q.uncertain(lease, reason, now_ms()); !r) return fail(r.error().text());
    return {};
}

struct Prepared {
    std::string native_id;
    std::vector<std::string> buffers;
    std::string text;
    InboxEntry entry;
    int64_t inbox_id = 0;
};

Result<Prepared> prepare(const delivery::Lease& lease, const std::string& tmux_name, const tmux::Machine& where,
                         bool typed) {
    const auto [native, created] = BREK_TRY(tmux::session_identity(tmux_name, where));
    if (native + ":" + std::to_string(created) != lease.envelope.target_generation)
        return fail("target generation differs from the accepted message");
    auto c = BREK_TRY(session_db::memory_db());
    auto inbox_id = BREK_TRY(c.query_int("SELECT inbox_id FROM connectivity_inbox_jobs WHERE job_id=?1", lease.receipt.id));
    if (!inbox_id) return fail("inbox row missing");
    auto entry = BREK_TRY(agent_inbox::get(*inbox_id));
    if (!entry) return fail("inbox row missing");
    Prepared p;
    p.native_id = native;
    p.text = dispatch_body(tmux_name, *entry, *inbox_id);
    p.entry = std::move(*entry);
    p.inbox_id = *inbox_id;
    if (typed)
        p.buffers = BREK_TRY(tmux::prepare_typed_message(p.text, where));
    else
        p.buffers.push_back(BREK_TRY(tmux::prepare_message(p.text, where)));
    return p;
}

}  // namespace

std::expected<std::string, std::string> socket_deliver(int64_t session_id, const std::string& native_id,
                                                       const std::string& label, int64_t inbox_id,
                                                       const std::string& text, bool wait) {
    auto sent = claude_socket::deliver(native_id, text);
    if (!sent) return std::unexpected(sent.error());
    if (!wait) return fmt::format("Claude pid {}, msg {}; a system notice, taken by the socket", sent->pid, sent->msg_id);
    const auto path = services().claude_transcript(session_id);
    if (!path) return fmt::format("Claude pid {}, msg {}; no transcript to confirm it", sent->pid, sent->msg_id);
    const int64_t start = now_ms();
    for (;;) {
        if (transcript_shows(*path, inbox_id, false))
            return fmt::format("Claude pid {}, msg {}, confirmed by the transcript in {} ms", sent->pid, sent->msg_id,
                               now_ms() - start);
        if (now_ms() - start >= 5000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    log::warn(kComm, "delivery: {}: inbox #{} went to Claude pid {}'s socket (msg {}) but is not in its transcript after {} ms",
              label, inbox_id, sent->pid, sent->msg_id, 5000);
    return std::unexpected("the socket took it but the transcript did not show it");
}

Result<bool> drain_one(int64_t session_id, const std::string& machine) {
    if (!legacy_voice_retired().wait_for(std::chrono::seconds(30)))
        log::warn(kModule, "delivery: legacy voice retirement not finished after 30 s; draining anyway");

    auto c = BREK_TRY(session_db::memory_db());
    if (!BREK_TRY(has_due(c, session_id, machine))) return false;
    auto q = BREK_TRY(store(std::move(c)));
    auto leased = q.lease_for_session(machine, std::to_string(session_id), world::epoch(), now_ms(), kLeaseMs);
    if (!leased) return fail(leased.error().text());
    if (!*leased) return false;
    const delivery::Lease lease = std::move(**leased);
    const int64_t attempts = lease.receipt.attempts;

    auto session = BREK_TRY(session_log::load_session(session_id));
    if (!session || session->status == "closed" || session->machine_id != machine) {
        BREK_TRY_VOID(fail_job(lease, "target session closed or moved"));
        return true;
    }
    const std::string& name = session->tmux_name;
    if (auto gen = generation(session_id); !gen || *gen != lease.envelope.target_generation) {
        BREK_TRY_VOID(fail_job(lease, "target session generation changed"));
        return true;
    }

    std::optional<tmux::RemoteMachine> remote;
    if (!session_log::is_local_machine(machine)) {
        remote = services().resolve_machine(machine);
        if (!remote) {
            BREK_TRY_VOID(put_back(lease, "machine configuration unavailable", now_ms() + 30'000));
            return false;
        }
        if (services().leaves_to_hub(*remote)) {
            auto row = BREK_TRY(job_row(lease.receipt.id));
            if (!row || !row->second || row->second->kind != "message") {
                const std::string r = "the target runs on the hub Mac (" + machine +
                                      "); this Mac is not the hub, so it does not paste there";
                BREK_TRY_VOID(fail_job(lease, r));
                log::info(kModule, "delivery: #{} '{}' on {}: skipped, {}", session_id, name, machine, r);
                return true;
            }
            auto hub_id = services().forward_to_hub(*row->second, row->first, name, session_id, machine, *remote);
            if (hub_id) {
                BREK_TRY_VOID(begin(lease));
                BREK_TRY_VOID(record_submitted(lease, row->first));
                log::info(kModule, "delivery: #{} '{}' on {}: handed to the hub as its inbox #{}", session_id, name,
                          machine, *hub_id);
                return true;
            }
            const std::string r = "handing to the hub (" + machine + ") failed: " + hub_id.error().message;
            if (attempts < 8) {
                BREK_TRY_VOID(put_back(lease, r, now_ms() + backoff(attempts)));
                log::info(kModule, "delivery: #{} '{}': {}; attempt {}", session_id, name, r, attempts);
                return false;
            }
            BREK_TRY_VOID(fail_job(lease, r));
            log::warn(kModule, "delivery: #{} '{}': {}; failed after {} attempts", session_id, name, r, attempts);
            return true;
        }
    }
    const tmux::Machine where(remote);

    bool is_claude = false, is_codex = false;
    if (auto command = tmux::pane_command(name, where)) {
        is_claude = tmux::is_claude_pane(*command);
        std::string n = text::trim(*command);
        n.erase(0, n.find_first_not_of('-') == std::string::npos ? n.size() : n.find_first_not_of('-'));
        is_codex = text::ascii_lower(n).starts_with("codex");
        if (tmux::agent_absent(session->agent_kind, tmux::classify_pane_process(*command))) {
            const std::string r = "agent not running (the pane runs " + tmux::debug_quoted(text::trim(*command)) + ")";
            if (attempts > 5) {
                BREK_TRY_VOID(fail_job(lease, r));
                log::warn(kModule, "delivery: #{} '{}': {}; failed after {} attempts", session_id, name, r, attempts);
                return true;
            }
            BREK_TRY_VOID(put_back(lease, r, now_ms() + (1000LL << std::max<int64_t>(attempts, 1))));
            log::info(kModule, "delivery: #{} '{}': {}; held, attempt {}", session_id, name, r, attempts);
            return false;
        }
    }

    auto prepared = prepare(lease, name, where, is_claude);
    if (!prepared) {
        BREK_TRY_VOID(put_back(lease, prepared.error().message, now_ms() + backoff(attempts)));
        return false;
    }
    Prepared& p = *prepared;
    const std::string label = "#" + std::to_string(session_id) + " '" + name + "'";

    if (auto stale = stale_notice_reason(p.entry.meta, p.inbox_id, session_id); !stale) {
        tmux::discard_buffers(p.buffers, where);
        return std::unexpected(stale.error());
    } else if (*stale) {
        tmux::discard_buffers(p.buffers, where);
        BREK_TRY_VOID(fail_job(lease, **stale));
        log::info(kComm, "delivery: #{} '{}': inbox #{} dropped: {}", session_id, name, p.inbox_id, **stale);
        return true;
    }

    if (auto r = begin(lease); !r) {
        tmux::discard_buffers(p.buffers, where);
        return std::unexpected(r.error());
    }
    const int64_t dispatched = now_ms();
    std::optional<int64_t> typed_at;
    bool submitted = false;
    std::string route, reason;

    if (is_claude && !remote && claude_socket::enabled()) {
        auto via = socket_deliver(session_id, p.native_id, label, p.inbox_id, p.text, p.entry.kind != "system_nudge");
        if (via) {
            tmux::discard_buffers(p.buffers, where);
            log::info(kComm, "delivery: {}: inbox #{} submitted over the socket: {}", label, p.inbox_id, *via);
            submitted = true;
            route = "socket";
        } else {
            log::warn(kComm, "delivery: {}: inbox #{} not over the socket ({}); typing it", label, p.inbox_id, via.error());
        }
    }
    if (route.empty()) {
        auto sent = is_claude ? tmux::submit_typed_message(p.native_id, p.buffers, where)
                              : tmux::submit_prepared_message(p.native_id, p.buffers.front(), where);
        if (!sent) {
            reason = sent.error().message;
        } else {
            typed_at = now_ms();
            if (is_claude || is_codex) {
                auto confirmed = confirm_typed_submit(session_id, p.native_id, label, p.inbox_id, p.text, remote,
                                                      !is_claude);
                if (confirmed.accepted) {
                    log::info(kComm, "delivery: {}: inbox #{} submitted: {}", label, p.inbox_id, confirmed.text);
                    submitted = true;
                } else {
                    reason = confirmed.text;
                }
            } else {
                submitted = true;
            }
        }
        route = submitted ? "submitted" : "uncertain";
    }

    if (p.entry.kind == "voice-in" || p.entry.kind == "voice_transcript")
        log::info(kComm, "{}",
                  voice_line_timing(p.inbox_id, session_id, name, dispatched, typed_at, now_ms(), route, p.text));

    if (submitted) {
        BREK_TRY_VOID(record_submitted(lease, std::nullopt));
    } else if (p.entry.kind == "system_nudge") {
        log::info(kComm,
                  "delivery: #{} '{}': system notice inbox #{} typed, not confirmed ({}); counted as submitted, it "
                  "never holds the queue",
                  session_id, name, p.inbox_id, reason);
        BREK_TRY_VOID(record_submitted(lease, std::nullopt));
    } else {
        BREK_TRY_VOID(record_uncertain(lease, reason));
    }
    return true;
}

}  // namespace brek::agent_delivery
