// The delivery workers: one named thread per open agent session, fed by the
// mesh hub, pasting plain rows and driving the session's durable deliveries.

#include "inbox_to_pane/inbox_to_pane.h"

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "machine/machine.h"
#include "mesh_hub/mesh_hub.h"
#include "output_tap/output_tap.h"
#include "session_db/session_db.h"
#include "session_log/activity.h"
#include "session_log/records.h"
#include "tmux/panes.h"
#include "tmux/paste.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace brek::inbox_to_pane {
namespace {

constexpr std::string_view kLog = "brek_core::inbox_to_pane";

std::mutex s_active_mutex;
std::set<int64_t> s_active;
std::map<int64_t, std::shared_ptr<std::atomic<uint64_t>>> s_passes;
std::atomic<int64_t> s_pass_wait_ms{2000};

std::string subscriber_name(int64_t id) { return "pane:" + std::to_string(id); }

// A worker that ends leaves the set, unless a newer worker of the session took its place.
void forget(int64_t id, const std::shared_ptr<std::atomic<uint64_t>>& passes) {
    std::lock_guard lock(s_active_mutex);
    auto it = s_passes.find(id);
    if (it == s_passes.end() || it->second != passes) return;
    s_passes.erase(it);
    s_active.erase(id);
}

// Control characters other than line feed and tab never reach a pane: an
// escape sequence in a message would act on the agent's terminal.
std::string pane_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Marks of pastes under way: a process killed in the middle of one leaves its
// mark, and the next start puts the row back to unread (never pasting it again).
const char* kPastes = "CREATE TABLE IF NOT EXISTS inbox_pane_pastes (inbox_id INTEGER PRIMARY KEY, started_at REAL NOT NULL)";

void mark_pasting(int64_t inbox_id, bool on) {
    auto c = session_db::memory_db();
    if (!c || !c->exec(kPastes)) return;
    if (on)
        (void)c->execute("INSERT OR REPLACE INTO inbox_pane_pastes (inbox_id, started_at) VALUES (?1, strftime('%s','now'))",
                         inbox_id);
    else
        (void)c->execute("DELETE FROM inbox_pane_pastes WHERE inbox_id = ?1", inbox_id);
}

void settle_pastes() {
    auto c = session_db::memory_db();
    if (!c || !c->exec(kPastes)) return;
    auto n = c->execute("UPDATE agent_inbox SET status='unread', delivered_at=NULL WHERE status='delivered' AND id IN "
                        "(SELECT inbox_id FROM inbox_pane_pastes)");
    (void)c->exec("DELETE FROM inbox_pane_pastes");
    if (n && *n > 0) log::info(kLog, "inbox_to_pane: {} row(s) whose paste was cut off left unread", *n);
}

Result<void> handle_row(int64_t session_id, const std::string& worker_tmux, const std::optional<tmux::RemoteMachine>& remote,
                        const InboxEntry& row, std::string& target) {
    target = worker_tmux;
    std::optional<std::string> agent_kind;
    if (auto rec = session_log::load_session(session_id); rec && *rec) {
        target = (*rec)->tmux_name;
        agent_kind = (*rec)->agent_kind;
    }
    auto receipt = agent_delivery::receipt_for_inbox(row.id);
    if (!receipt) return fail(receipt.error().message);
    if (*receipt) return {};
    const tmux::Machine where = tmux::Machine::from_opt(remote);
    if (auto cmd = tmux::pane_command(target, where)) {
        const auto process = tmux::classify_pane_process(*cmd);
        const bool agent_kind_named = agent_kind && (*agent_kind == "claude" || *agent_kind == "codex" || *agent_kind == "agy");
        if (process == tmux::PaneProcess::Shell || (process == tmux::PaneProcess::Other && agent_kind_named))
            return fail("agent not running (the pane runs " + text::debug_quoted(text::trim(*cmd)) + "); not pasted");
    }
    if (row.topic.starts_with("system.")) {
        if (!pastes_system_event(row.topic)) {
            log::info(kLog, "inbox_to_pane: system event #{} ({}) not pasted to '{}': system_watch sends it", row.id,
                      row.topic, target);
            return {};
        }
        BREK_TRY_VOID(tmux::send_message_to_pane(target, pane_safe(format_system_event_on(row, services().local_name())), where));
        (void)agent_inbox::mark_read(row.id);
        log::info(kLog, "inbox_to_pane: pasted system event #{} ({}) to '{}'", row.id, row.topic, target);
        return {};
    }
    if (!should_paste(row)) return {};
    auto claimed = agent_inbox::claim_for_delivery(row.id);
    if (!claimed) return fail("claim_for_delivery: " + claimed.error().message);
    if (!*claimed) {
        log::debug(kLog, "inbox_to_pane: skip #{} for '{}' \u2014 already claimed", row.id, target);
        return {};
    }
    const std::string text = pane_safe(decorated_body(target, row));
    mark_pasting(row.id, true);
    auto pasted = tmux::send_message_to_pane(target, text, where);
    mark_pasting(row.id, false);
    BREK_TRY_VOID(pasted);
    if (row.kind == "voice_transcript" || row.kind == "voice-in") services().speak_pasted(row.body);
    BREK_TRY_VOID(agent_inbox::mark_delivered(row.id));
    return {};
}

void run_worker(int64_t id, std::string tmux_name, std::string machine_name, std::string subscriber,
                std::shared_ptr<outbox::Receiver<mesh::MeshResponse>> rx,
                std::shared_ptr<std::atomic<uint64_t>> passes) {
    std::optional<tmux::RemoteMachine> remote;
    if (!machine::is_local(machine_name)) {
        remote = agent_delivery::services().resolve_machine(machine_name);
        if (!remote) {
            log::warn(kLog, "inbox_to_pane: machine '{}' not resolvable from config; subscriber for session #{} ('{}') exiting",
                      machine_name, id, tmux_name);
            mesh::deregister_subscriber(subscriber);
            forget(id, passes);
            return;
        }
    }
    log::info(kLog, "inbox_to_pane: subscriber started for session #{} ('{}@{}', remote={}, stream={})", id, tmux_name,
              machine_name, remote.has_value(), subscriber);
    std::optional<sql::Connection> poll;
    uint64_t pass = 0;
    // Workers started together (all of them at start) would otherwise run their
    // every-15th-pass recovery in the same instant and queue on the same locks:
    // each first wait is cut by a share of the period drawn from the session id.
    const int64_t period = s_pass_wait_ms.load();
    int64_t wait_ms = period - static_cast<int64_t>((static_cast<uint64_t>(id) * 2654435761u) % 1000) * period / 1000;
    for (;;) {
        ++pass;
        passes->store(pass);
        std::optional<mesh::MeshResponse> event;
        const auto status =
            rx->recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), event);
        wait_ms = s_pass_wait_ms.load();
        if (status == outbox::RecvStatus::Closed) break;

        bool drain = true;
        if (!poll) {
            if (auto c = session_db::memory_db())
                poll.emplace(std::move(*c));
            else
                log::warn(kLog, "delivery worker #{}: open poll connection: {}", id, c.error().message);
        }
        if (poll) {
            auto due = agent_delivery::has_due(*poll, id, machine_name);
            if (!due) {
                log::warn(kLog, "delivery worker #{}: poll: {}", id, due.error().message);
                poll.reset();
            } else if (!*due) {
                drain = false;
            }
        }
        if (drain)
            if (auto r = agent_delivery::drain_one(id, machine_name); !r)
                log::warn(kLog, "delivery worker #{}: {}", id, r.error().message);
        if (pass % 15 == 0) {
            if (auto r = agent_delivery::recover_uncertain(id, machine_name); !r)
                log::warn(kLog, "delivery worker #{}: recover: {}", id, r.error().message);
            if (auto r = agent_delivery::recheck_unacknowledged(id, machine_name); !r)
                log::warn(kLog, "delivery worker #{}: recheck: {}", id, r.error().message);
        }
        if (!event || event->value("type", "") != "inbox_row" || !event->contains("row")) continue;
        auto row = agent_inbox::entry_from_json(nlohmann::json::parse((*event)["row"].dump()));
        if (!row) continue;
        std::string target;
        if (auto r = handle_row(id, tmux_name, remote, *row, target); !r)
            log::warn(kLog, "inbox_to_pane: paste to session #{} ('{}') failed for inbox #{}: {}", id, target, row->id,
                      r.error().message);
    }
    forget(id, passes);
    log::info(kLog, "inbox_to_pane: subscriber exited for session #{}", id);
}

}  // namespace

void start_all() {
    static std::once_flag settled;
    std::call_once(settled, settle_pastes);
    auto rows = session_log::list_active_sessions();
    if (!rows) {
        log::warn(kLog, "inbox_to_pane: list_active_sessions failed: {}", rows.error().message);
        return;
    }
    for (const auto& r : *rows) ensure_for(r.id, r.tmux_name, r.machine_id);
}

void ensure_for(int64_t id, const std::string& tmux_name, const std::string& machine_name) {
    if (id < 1 || tmux_name.empty() || machine_name.empty()) return;
    auto passes = std::make_shared<std::atomic<uint64_t>>(0);
    {
        std::lock_guard lock(s_active_mutex);
        if (!s_active.insert(id).second) return;
        s_passes[id] = passes;
    }
    static const std::vector<std::string> kKinds = {"message",          "report",   "report_reply",
                                                    "voice_transcript", "voice-in", "user_typed"};
    const std::string subscriber = subscriber_name(id);
    auto rx = std::make_shared<outbox::Receiver<mesh::MeshResponse>>(mesh::register_inproc_subscriber(
        subscriber, id, tmux_name, machine_name, kKinds, system_topic_for(machine_name)));
    auto spawned = thread::spawn_detached("inbox-to-pane:#" + std::to_string(id), [=] {
        run_worker(id, tmux_name, machine_name, subscriber, rx, passes);
    });
    if (!spawned) {
        log::warn(kLog, "inbox_to_pane: failed to spawn worker for session #{}: {}", id, spawned.error().message);
        forget(id, passes);
    }
    output_tap::ensure_for(id, tmux_name, machine_name);
}

void stop_for(int64_t id) {
    bool was = false;
    {
        std::lock_guard lock(s_active_mutex);
        was = s_active.erase(id) > 0;
    }
    if (was) mesh::deregister_subscriber(subscriber_name(id));
    output_tap::stop_for(id);
}

void stop_all_for_session(const std::string& tmux_name) {
    auto rows = session_log::list_active_sessions();
    if (!rows) return;
    for (const auto& r : *rows)
        if (r.tmux_name == tmux_name) stop_for(r.id);
}

bool is_running(int64_t id) {
    std::lock_guard lock(s_active_mutex);
    return s_active.contains(id);
}

namespace detail {
void set_pass_wait(std::chrono::milliseconds wait) { s_pass_wait_ms = wait.count(); }
void settle_interrupted_pastes() { settle_pastes(); }
uint64_t passes(int64_t id) {
    std::lock_guard lock(s_active_mutex);
    auto it = s_passes.find(id);
    return it == s_passes.end() ? 0 : it->second->load();
}
void reset_for_tests() {
    std::vector<int64_t> ids;
    {
        std::lock_guard lock(s_active_mutex);
        ids.assign(s_active.begin(), s_active.end());
    }
    for (int64_t id : ids) stop_for(id);
    s_pass_wait_ms = 2000;
    set_services({});
}
}  // namespace detail

}  // namespace brek::inbox_to_pane
