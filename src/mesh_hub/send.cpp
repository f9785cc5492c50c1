// Messages into agent sessions: the "send" and "interrupt" requests, the
// application's own deliveries, the Enter key and the owners of voice lines.
// Text always goes through the agent inbox; the pane's delivery worker pastes it.

#include "mesh_hub/connection.h"
#include "mesh_hub/hub_lock.h"
#include "mesh_hub/services.h"

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "user_device/user_device.h"
#include "node_client/mesh_machine.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_log/terminal_log.h"
#include "tmux/paste.h"
#include "tmux_link/mesh_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";
constexpr std::string_view kComm = "brek::comm";

std::string opt_text(const std::optional<int64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string_view state_word(delivery::State state) { return delivery::spelling(state); }

Result<std::optional<session_log::TmuxSessionRecord>> load(int64_t id) { return session_log::load_session(id); }

// The session that a sender name on a machine names, when one is registered.
std::optional<session_log::TmuxSessionRecord> local_session_named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto found = session_log::find_active_sessions_by_name(name);
    if (!found) return std::nullopt;
    for (auto& row : *found)
        if (session_log::is_local_machine(row.machine_id)) return row;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_claim(const Caller& caller, std::optional<int64_t> from_id, const std::string& from,
                                        const std::optional<std::string>& from_machine) {
    if (caller.kind == Caller::Kind::InProcess) return std::nullopt;
    // Only another machine's link or a paired device speaks for senders that
    // are not on this computer.
    const bool may_speak_for_others =
        caller.kind == Caller::Kind::SshForward || (caller.kind == Caller::Kind::WebSocket && !caller.device.empty());
    if (from_machine && !session_log::is_local_machine(*from_machine) && !may_speak_for_others)
        return fmt::format("from_machine '{}' is taken only from a paired device or another machine's link", *from_machine);
    auto own = [&](int64_t id) { return caller.kind == Caller::Kind::LocalSession && caller.session_id == id; };
    if (from_id) {
        if (auto row = load(*from_id); row && *row) {
            if (session_log::is_local_machine((*row)->machine_id) ? !own(*from_id) : !may_speak_for_others)
                return fmt::format("from_id {} is not the session this request comes from", *from_id);
            return std::nullopt;
        }
    }
    if (from_machine && !session_log::is_local_machine(*from_machine)) return std::nullopt;
    if (auto named = local_session_named(from); named && !own(named->id)) {
        // The caller's own session may have been recreated under the same name.
        if (caller.kind == Caller::Kind::LocalSession && caller.session_id)
            if (auto mine = load(*caller.session_id); mine && *mine && (*mine)->tmux_name == from) return std::nullopt;
        return fmt::format("from '{}' is not the session this request comes from", from);
    }
    return std::nullopt;
}

bool is_brek_address(std::string_view to) {
    std::string t = text::trim(to);
    if (t.size() != 5) return false;
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t == "@brek";
}

bool is_virtual_machine(std::string_view machine) {
    return machine == "android" || machine == "iphone" || machine == "web" || machine == "ios";
}

int delivery_confirm_timeout() {
    const char* raw = std::getenv("BREK_MESH_DELIVERY_CONFIRM_SECS");
    if (!raw) return 6;
    std::string_view v(raw);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 6;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return 6;
    return n >= 1 && n <= 9 ? int(n) : 6;
}

Result<std::optional<session_log::TmuxSessionRecord>> resolve_session_target(const std::string& name,
                                                                             const std::optional<std::string>& machine) {
    if (machine && !machine->empty()) return session_log::find_session_by_name_and_machine(name, *machine);
    auto conn = BREK_TRY(session_log::shared_ro());
    auto rows = BREK_TRY(session_log::find_active_sessions_by_name_in(conn, name));
    if (rows.empty()) return std::optional<session_log::TmuxSessionRecord>();
    if (rows.size() == 1) return std::optional(rows.front());
    std::string machines;
    for (const auto& r : rows) machines += (machines.empty() ? "" : ", ") + r.machine_id;
    return fail(fmt::format("session '{}' is ambiguous across machines: {}. Specify the machine.", name, machines));
}

Result<std::string> wait_until_read(int64_t inbox_id, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto entry = BREK_TRY(agent_inbox::get(inbox_id));
        if (!entry) return fail(fmt::format("inbox entry {} not found", inbox_id));
        if (entry->status == "read" || std::chrono::steady_clock::now() >= end) return entry->status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

MeshResponse handle_send(const MeshRequest& r, const Caller& caller) {
    const auto& from = r.text("from");
    const auto from_machine_given = r.opt_text("from_machine");
    const auto from_id = r.opt_integer("from_id");
    const auto& to = r.text("to");
    const auto to_machine = r.opt_text("to_machine");
    const auto to_id = r.opt_integer("to_id");
    const auto& body = r.text("text");
    if (auto refusal = refuse_claim(caller, from_id, from, from_machine_given)) return reply::error(*refusal);

    if (from_machine_given)
        (void)session_log::touch_session_on_machine(from, *from_machine_given);
    else
        (void)session_log::touch_session(from);

    // 2. The target.
    std::optional<session_log::TmuxSessionRecord> target;
    bool by_name = true;
    if (to_id) {
        auto row = load(*to_id);
        if (!row) return reply::error(row.error().message);
        by_name = false;
        if (*row && (*row)->status == "closed")
            by_name = true;
        else
            target = std::move(*row);
    } else if (is_brek_address(to)) {
        by_name = false;
        auto row = session_log::brek_manager();
        if (!row) return reply::error(row.error().message);
        target = std::move(*row);
    }
    if (by_name) {
        auto row = resolve_session_target(to, to_machine);
        if (!row) return reply::error(row.error().message);
        target = std::move(*row);
    }
    if (!target) return reply::error(fmt::format("node '{}' not found", to));

    // 3. The sender.
    std::string sender_machine = from_machine_given.value_or("local");
    std::string sender = from;
    if (from_id)
        if (auto row = load(*from_id); row && *row) {
            if ((*row)->tmux_name != from)
                log::warn(kComm, "comm.mesh.send sender name '{}' != id {}'s name '{}' — focused-pane mis-stamp corrected",
                          from, *from_id, (*row)->tmux_name);
            sender = (*row)->tmux_name;
            sender_machine = (*row)->machine_id;
        }

    // 4. Self-guard.
    const bool self_by_id = from_id && *from_id == target->id;
    const bool self_by_name = sender == target->tmux_name && sender_machine == target->machine_id;
    const bool self = self_by_id || self_by_name;
    log::info(kComm, "comm.mesh.send resolved to_id={} name='{}'@{} project_id={} | from='{}'(id={}) self={}(by_id={},by_name={})",
              target->id, target->tmux_name, target->machine_id, opt_text(target->project_id), sender, opt_text(from_id),
              self, self_by_id, self_by_name);
    if (self) {
        if (self_by_name && !self_by_id)
            log::warn(kComm,
                      "comm.mesh.send SELF-GUARD fired by NAME only (from='{}' == target name, from_id={} != target_id={}) — "
                      "likely empty $BREK_SESSION_ID; a legit peer may be getting blocked",
                      sender, opt_text(from_id), target->id);
        return reply::error(fmt::format(
            "target resolves to your OWN session ('{}') — not delivering. The session_id you used is stale (the session "
            "was recreated); you're not messaging a peer, you're messaging yourself.",
            target->tmux_name));
    }

    const bool is_virtual = is_virtual_machine(target->machine_id);
    auto svc = services();
    if (target->status == "resting" && svc && svc->wake_if_resting)
        if (auto reason = svc->wake_if_resting(target->id))
            return reply::error(
                fmt::format("'{}' is resting and could not be woken ({}). Nothing was sent.", target->tmux_name, *reason));
    if (!is_virtual && svc && svc->ensure_pane_worker)
        svc->ensure_pane_worker(target->id, target->tmux_name, target->machine_id);

    std::optional<int64_t> sender_id = from_id;
    if (!sender_id)
        if (auto row = session_log::find_session_by_name_and_machine(sender, sender_machine); row && *row)
            sender_id = (*row)->id;

    auto stored = agent_inbox::send_with_topic_key("inbox." + target->tmux_name, sender, sender_machine,
                                                   target->tmux_name, target->machine_id, body, "message", std::nullopt,
                                                   std::nullopt, sender_id, target->id, r.opt_text("message_id"));
    if (!stored) return reply::error("message not accepted: " + stored.error().message);
    const int64_t inbox_id = *stored;
    (void)tmux_link::record_mesh_event(sender, sender_machine, "out", "converse", target->tmux_name, body);
    (void)tmux_link::record_mesh_event(target->tmux_name, target->machine_id, "in", "converse", sender, body);

    auto receipt = agent_delivery::receipt_for_inbox(inbox_id);
    if (!receipt)
        return reply::error(
            fmt::format("message accepted as inbox {}; receipt lookup failed: {}", inbox_id, receipt.error().message));
    if (*receipt || is_virtual) {
        MeshResponse out = MeshResponse::object();
        out["type"] = "delivery_receipt";
        out["to"] = target->tmux_name;
        out["inbox_id"] = inbox_id;
        if (*receipt) {
            out["job_id"] = (*receipt)->id;
            out["state"] = state_word((*receipt)->state);
        } else {
            out["job_id"] = nullptr;
            out["state"] = "queued";
        }
        return out;
    }
    const int t = delivery_confirm_timeout();
    auto status = wait_until_read(inbox_id, t);
    if (!status)
        return reply::error(fmt::format("delivery to '{}' (inbox id {}) could not be confirmed: {}", target->tmux_name,
                                        inbox_id, status.error().message));
    if (*status != "read") {
        log::warn(kComm,
                  "comm.mesh.send.UNCONFIRMED inbox #{} -> '{}'(id={}) last_status={} timeout={}s — subscriber down / pane "
                  "gone / paste raced",
                  inbox_id, target->tmux_name, target->id, *status, t);
        return reply::error(fmt::format(
            "NOT confirmed delivered to '{}' (inbox id {}): the message was queued but its pane subscriber did not confirm "
            "a paste within {}s (last status: {}). The recipient may be unreachable, its tmux pane gone, or its subscriber "
            "down. Verify the pane before relying on this — do NOT assume it landed.",
            target->tmux_name, inbox_id, t, *status));
    }
    log::info(kComm, "comm.mesh.send.CONFIRMED inbox #{} -> '{}'(id={}) read by pane", inbox_id, target->tmux_name,
              target->id);
    MeshResponse out = MeshResponse::object();
    out["type"] = "delivered";
    out["to"] = target->tmux_name;
    return out;
}

MeshResponse handle_interrupt(const MeshRequest& r, const Caller& caller) {
    auto from_given = r.opt_text("from");
    const auto from_machine = r.opt_text("from_machine");
    std::string from = from_given && !text::trim(*from_given).empty() ? *from_given : "phone";
    if (auto refusal = refuse_claim(caller, std::nullopt, from, from_machine)) return reply::error(*refusal);
    const int64_t session_id = r.integer("session_id");
    auto svc = services();
    if (!svc || !svc->interrupt_and_inject) return reply::error("interrupt is not available: session tools are not running");
    auto detail = svc->interrupt_and_inject(session_id, from_machine, from, r.opt_text("message"));
    if (!detail) return reply::error(detail.error().message);
    MeshResponse out = MeshResponse::object();
    out["type"] = "interrupted";
    out["session_id"] = session_id;
    out["detail"] = *detail;
    return out;
}

// ---- The application's deliveries -------------------------------------------

namespace {

Result<void> deliver_via_inbox(const session_log::TmuxSessionRecord& record, const std::string& text) {
    if (auto svc = services(); svc && svc->ensure_pane_worker)
        svc->ensure_pane_worker(record.id, record.tmux_name, record.machine_id);
    agent_inbox::Message m;
    m.from_session = "manager";
    m.from_machine = "local";
    m.to_session = record.tmux_name;
    m.to_machine = record.machine_id;
    m.body = text;
    m.kind = "report_reply";
    m.to_session_id = record.id;
    BREK_TRY(agent_inbox::send(m));
    log::info(kLog, "mesh: queued manager message to '{}@{}' (inbox bus)", record.tmux_name, record.machine_id);
    return {};
}

}  // namespace

Result<void> send_to_session(const std::string& tmux_name, const std::string& text) {
    auto lock = BREK_TRY(lock_hub());
    auto conn = BREK_TRY(session_log::shared_ro());
    auto lookup = BREK_TRY(session_log::lookup_active_session_by_name_in(conn, tmux_name));
    auto record = BREK_TRY(std::move(lookup).require_unique(tmux_name));
    return deliver_via_inbox(record, text);
}

Result<void> send_to_session_with_machine(const std::string& tmux_name, const std::string& machine,
                                          const std::string& text) {
    auto lock = BREK_TRY(lock_hub());
    auto row = BREK_TRY(session_log::find_session_by_name_and_machine(tmux_name, machine));
    if (!row) return fail(fmt::format("node '{}@{}' not found", tmux_name, machine));
    return deliver_via_inbox(*row, text);
}

// ---- Voice owners --------------------------------------------------------------

Result<session_log::TmuxSessionRecord> resolve_voice_owner(const std::string& owner) {
    if (owner.size() > 3 && owner.starts_with("id:")) {
        std::string_view rest(owner);
        rest.remove_prefix(3);
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) {
            int64_t id = n;
            if (n > 0) {
                auto conn = BREK_TRY(session_log::shared_ro());
                id = BREK_TRY(session_log::canonical_session_id_in(conn, n));
            }
            auto row = BREK_TRY(session_log::load_session(id));
            if (!row || row->status == "closed") return fail("voice session is closed or unknown");
            return *row;
        }
    }
    std::string name = owner;
    std::optional<std::string> machine;
    if (auto at = owner.find('@'); at != std::string::npos && at != 0 && at + 1 != owner.size()) {
        name = owner.substr(0, at);
        machine = agent_inbox::normalise_machine(owner.substr(at + 1));
    }
    auto rows = BREK_TRY(session_log::list_mesh_visible_sessions());
    const session_log::TmuxSessionRecord* found = nullptr;
    for (const auto& row : rows) {
        if (row.tmux_name != name || row.status == "closed" || (machine && row.machine_id != *machine)) continue;
        if (found) return fail(fmt::format("voice session '{}' is ambiguous; use id:<session_id>", owner));
        found = &row;
    }
    if (!found) return fail(fmt::format("voice session '{}' not found", owner));
    log::info(kLog,
              "voice: name fallback taken for owner '{}' -> id={} ('{}@{}'); this caller still builds owners from names, "
              "it should emit {}",
              owner, found->id, found->tmux_name, found->machine_id, voice_owner_for_id(found->id));
    return *found;
}

std::string voice_owner_for_id(int64_t id) { return fmt::format("id:{}", id); }

std::string report_display_name(const std::optional<std::string>& display, const std::string& fallback) {
    if (display) {
        std::string t = text::trim(*display);
        if (!t.empty()) return t;
    }
    return fallback;
}

Result<void> send_enter_to_session(const std::string& owner) {
    auto record = BREK_TRY(resolve_voice_owner(owner));
    auto machine = tmux::Machine::from_opt(resolve_machine_for_mesh(record.machine_id));
    std::string target = record.pane_id && !record.pane_id->empty() ? *record.pane_id : "=" + record.tmux_name + ":";
    return tmux::send_keys(target, "Enter", false, machine);
}

Result<void> send_voice_to_session(const std::string& owner, const std::string& line) {
    // No live voice call source runs in this build, so the question check reads the line as spoken.
    if (auto answered = decisions::spoken_line(line))
        log::info(kLog, "mesh: voice line answered {}: {}", answered->first, answered->second);
    auto record = BREK_TRY(resolve_voice_owner(owner));
    if (auto svc = services(); svc && svc->ensure_pane_worker)
        svc->ensure_pane_worker(record.id, record.tmux_name, record.machine_id);
    inbox_to_pane::Device device;
    device.place = user_device::clean_place(user_device::call_place("", inbox_to_pane::this_mac()));
    device.way = inbox_to_pane::Way::Call;
    agent_inbox::Message m;
    m.from_session = "voice";
    m.from_machine = "local";
    m.to_session = record.tmux_name;
    m.to_machine = record.machine_id;
    m.body = line;
    m.kind = "voice_transcript";
    m.meta = inbox_to_pane::user_device_meta(device);
    m.to_session_id = record.id;
    auto id = BREK_TRY(agent_inbox::send(m));
    log::info(kLog, "mesh: voice fanned out as inbox {} for '{}@{}'", id, record.tmux_name, record.machine_id);
    if (auto audit = tmux_link::record_mesh_event(record.tmux_name, record.machine_id, "in", "voice", "user", line); !audit)
        log::warn(kLog, "mesh: voice transcript audit failed for '{}@{}': {}", record.tmux_name, record.machine_id,
                  audit.error().message);
    return {};
}

}  // namespace brek::mesh
