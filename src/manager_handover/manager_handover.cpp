#include "manager_handover/manager_handover.h"

#include "agent_inbox/agent_inbox.h"
#include "base/hook.h"
#include "base/log.h"
#include "base/text.h"
#include "close_guard/close_guard.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brek::manager_handover {
namespace {

constexpr std::string_view kTarget = "brek_core::manager_handover";

Hook<Services> s_services;

struct PendingTable {
    std::mutex mutex;
    Pending pending;
};
PendingTable& pending_table() {
    static PendingTable t;
    return t;
}

struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    size_t running = 0;
};
InFlight& in_flight() {
    static InFlight f;
    return f;
}

std::shared_ptr<const Services> services() {
    auto s = s_services.get();
    if (!s) s = std::make_shared<const Services>();
    return s;
}

std::string ids_text(const std::vector<int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

std::string address_sentence(std::optional<int64_t> project_id) {
    if (!project_id) return {};
    const auto top = session_log::brek_project_id();
    const bool is_top = top && *top && **top == *project_id;
    const std::string label =
        is_top ? fmt::format("Brek (top-level Manager) P{}", *project_id) : fmt::format("Manager P{}", *project_id);
    return fmt::format(" Agents reach you as {} (to_project_id {}).", label, *project_id);
}

std::string remote_sentence(const RemotePredecessor& r) {
    return fmt::format(
        " The Manager you replace runs on {0}: '{1}', session {2} in {0}'s Brek (ids differ between Macs, so {2} means "
        "nothing here). Brek on {0} stood it down. To ask it anything, `converse session:\"relay:{0}/{2}\"`. It cannot "
        "be closed from this Mac.",
        r.machine, r.tmux_name, r.session_id);
}

void tell_user(const Services& s, int64_t new_id, const std::string& body, const std::string& key) {
    auto row = session_log::load_session(new_id);
    if (!row || !*row || !s.notify_user) return;
    s.notify_user((*row)->tmux_name, "generic", "Manager handed over", body, key);
}

}  // namespace

void Pending::register_with_remote(int64_t new_id, const std::vector<int64_t>& old_ids,
                                   std::optional<RemotePredecessor> remote, std::string project_name,
                                   Clock::time_point now) {
    std::vector<int64_t> kept;
    for (int64_t id : old_ids)
        if (id > 0 && id != new_id) kept.push_back(id);
    if (new_id <= 0 || (kept.empty() && !remote)) return;
    m_entries[new_id] = PendingHandover{std::move(kept), std::move(project_name), std::move(remote), now, new_id};
}

void Pending::register_handover(int64_t new_id, const std::vector<int64_t>& old_ids, std::string project_name,
                                Clock::time_point now) {
    register_with_remote(new_id, old_ids, std::nullopt, std::move(project_name), now);
}

std::optional<PendingHandover> Pending::take_due(int64_t session_id, Clock::time_point now) {
    std::erase_if(m_entries, [&](const auto& e) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.registered_at) >= kPendingLifetime;
    });
    auto it = m_entries.find(session_id);
    if (it == m_entries.end()) return std::nullopt;
    PendingHandover out = std::move(it->second);
    m_entries.erase(it);
    return out;
}

void set_services(Services s) { s_services.set(std::move(s)); }

std::string beat_headline(const std::optional<OldManager>& old, int64_t new_id, const std::string& time_text) {
    if (old) return fmt::format("Manager handover: session {} to {}, {}", old->session_id, new_id, time_text);
    return fmt::format("Manager handover: new Manager session {}, {}", new_id, time_text);
}

Result<int64_t> record_beat_into(sql::Connection& conn, int64_t project_id, const std::optional<OldManager>& old,
                                 int64_t new_id, const std::string& time_text, const std::string& handover_text) {
    auto s = services();
    if (!s->append_beat) return fail("the journal is not running");
    const std::optional<std::string> author = old ? std::optional(old->author) : std::nullopt;
    const std::optional<int64_t> session = old ? std::optional(old->session_id) : std::nullopt;
    return s->append_beat(conn, project_id, author, beat_headline(old, new_id, time_text),
                          "Full handover text:\n\n" + text::trim(handover_text), "handover", session);
}

Result<int64_t> record_beat(int64_t project_id, const std::optional<OldManager>& old, int64_t new_id,
                            const std::string& time_text, const std::string& handover_text) {
    auto rw = BREK_TRY(session_log::shared_rw());
    return record_beat_into(rw.conn(), project_id, old, new_id, time_text, handover_text);
}

void register_with_remote(int64_t new_id, const std::vector<int64_t>& old_ids, std::optional<RemotePredecessor> remote,
                          std::string project_name) {
    auto& t = pending_table();
    std::lock_guard lock(t.mutex);
    t.pending.register_with_remote(new_id, old_ids, std::move(remote), std::move(project_name), Clock::now());
}

void register_handover(int64_t new_id, const std::vector<int64_t>& old_ids, std::string project_name) {
    register_with_remote(new_id, old_ids, std::nullopt, std::move(project_name));
}

void on_tool_call(bool caller_known, int64_t caller_id) {
    if (!caller_known || caller_id <= 0) return;
    std::optional<PendingHandover> due;
    {
        auto& t = pending_table();
        std::lock_guard lock(t.mutex);
        due = t.pending.take_due(caller_id, Clock::now());
    }
    if (!due) return;
    auto& f = in_flight();
    {
        std::lock_guard lock(f.mutex);
        ++f.running;
    }
    // A slow voice move never holds up the tool call that set it off.
    std::thread([h = std::move(*due)]() mutable {
        finish(std::move(h));
        auto& fl = in_flight();
        std::lock_guard lock(fl.mutex);
        if (--fl.running == 0) fl.idle.notify_all();
    }).detach();
}

std::vector<PlannedStep> plan(const PendingHandover& h) {
    std::vector<PlannedStep> steps;
    auto s = services();
    if (s->voice_held_by)
        for (int64_t id : h.old_ids)
            if (s->voice_held_by(id)) {
                steps.push_back({Step::MoveVoice, id});
                break;
            }
    steps.push_back({Step::AskToClose, 0});
    steps.push_back({Step::TellUser, 0});
    return steps;
}

void finish(PendingHandover h) {
    auto s = services();
    const int64_t new_id = h.new_session_id;
    for (const auto& step : plan(h)) {
        if (step.step != Step::MoveVoice) continue;
        std::optional<std::string> failed =
            s->move_voice ? s->move_voice(step.old_id, new_id) : std::optional<std::string>("no voice bridge is running");
        if (!failed) continue;
        log::warn(kTarget, "handover voice: {}; not asking #{} to close #{}", *failed, new_id, step.old_id);
        tell_user(*s, new_id,
                  "The new Brek is ready, but your voice call is still with the old one. Double-tap Control or say "
                  "\"connect to Brek\" to move it.",
                  fmt::format("brek.manager_handover.voice.{}", new_id));
        return;
    }

    std::vector<int64_t> to_close;
    for (int64_t id : h.old_ids) {
        auto row = session_log::load_session(id);
        if (row && *row) {
            if ((*row)->role == "manager") {
                log::info(kTarget, "handover: {} is a Manager again; not asking to close it", id);
                continue;
            }
            if ((*row)->status == "closed") continue;
        }
        to_close.push_back(id);
    }
    if (to_close.empty() && !h.remote) return;
    auto new_row = session_log::load_session(new_id);
    if (!new_row || !*new_row) return;
    const auto& manager = **new_row;

    const std::string request = handover_request(h.project_name, manager.project_id, to_close, h.remote);
    for (int64_t id : to_close) close_guard::allow_handover_close(new_id, id);
    agent_inbox::Message m;
    m.from_session = "brek";
    m.from_machine = "local";
    m.to_session = manager.tmux_name;
    m.to_machine = manager.machine_id;
    m.body = request;
    m.kind = "system_nudge";
    if (!to_close.empty()) m.meta = nlohmann::json{{"close_sessions", to_close}}.dump();
    m.to_session_id = new_id;
    if (auto posted = agent_inbox::send(m); !posted) {
        log::warn(kTarget, "handover: could not ask {} to close [{}]: {}", new_id, ids_text(to_close),
                  posted.error().message);
        return;
    }
    const std::string line = h.remote && to_close.empty() ? remote_handover_line(new_id, h.project_name, *h.remote)
                                                          : handover_line(new_id, h.project_name, to_close);
    log::info(kTarget, "handover: {}", line);
    tell_user(*s, new_id, line, fmt::format("brek.manager_handover.{}", new_id));
}

std::string close_request(const std::string& project_name, std::optional<int64_t> project_id,
                          const std::vector<int64_t>& to_close) {
    std::string calls;
    for (size_t i = 0; i < to_close.size(); ++i)
        calls += fmt::format("{}`close_session session_id:{}`", i ? ", then " : "", to_close[i]);
    return fmt::format(
        "[brek-system] You are now the Manager for \"{}\".{} Close the old Manager yourself (session {}): read "
        "anything you still need from it with `session_history`, then call {}. Brek does not close it for you.",
        project_name, address_sentence(project_id), ids_text(to_close), calls);
}

std::string handover_request(const std::string& project_name, std::optional<int64_t> project_id,
                             const std::vector<int64_t>& to_close, const std::optional<RemotePredecessor>& remote) {
    std::string out = !to_close.empty()
                          ? close_request(project_name, project_id, to_close)
                          : fmt::format("[brek-system] You are now the Manager for \"{}\".{}", project_name,
                                        address_sentence(project_id));
    if (remote) out += remote_sentence(*remote);
    return out;
}

std::string handover_line(int64_t new_id, const std::string& project_name, const std::vector<int64_t>& to_close) {
    return fmt::format("New Manager (session {}) took over \"{}\"; it will close the old Manager (session {}) itself. "
                       "Its history stays searchable.",
                       new_id, project_name, ids_text(to_close));
}

std::string remote_handover_line(int64_t new_id, const std::string& project_name, const RemotePredecessor& r) {
    return fmt::format("New Manager (session {}) took over \"{}\" from '{}' on {}; it was stood down there. Its history "
                       "stays searchable.",
                       new_id, project_name, r.tmux_name, r.machine);
}

namespace detail {

void wait_idle() {
    auto& f = in_flight();
    std::unique_lock lock(f.mutex);
    f.idle.wait(lock, [&] { return f.running == 0; });
}

void forget_pending() {
    auto& t = pending_table();
    std::lock_guard lock(t.mutex);
    t.pending = Pending{};
}

size_t pending_count() {
    auto& t = pending_table();
    std::lock_guard lock(t.mutex);
    return t.pending.size();
}

}  // namespace detail
}  // namespace brek::manager_handover
