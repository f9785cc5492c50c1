#include "close_guard/close_guard.h"

#include "base/log.h"
#include "close_guard/screen.h"
#include "node_client/mesh_machine.h"
#include "resting/resting.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "tmux/capture.h"
#include "tmux/panes.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace brek::close_guard {
namespace {

constexpr std::string_view kTarget = "brek_core::close_guard";
constexpr double kRefusalMemory = 1800;   // 30 min
constexpr double kHandoverGrant = 86400;  // 24 h
constexpr size_t kChainLimit = 16;

using Pair = std::pair<int64_t, int64_t>;

struct Memory {
    std::mutex mutex;
    std::map<Pair, double> at;
};
Memory& refused() {
    static Memory m;
    return m;
}
Memory& handovers() {
    static Memory m;
    return m;
}

std::mutex s_voice_mutex;
std::function<bool(int64_t)> s_voice_probe;

bool voice_hold_held_by(int64_t session_id) {
    std::function<bool(int64_t)> probe;
    {
        std::lock_guard lock(s_voice_mutex);
        probe = s_voice_probe;
    }
    return probe && probe(session_id);
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons) {
        if (!out.empty()) out += "; ";
        out += r;
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& reasons) {
    std::string out = "[";
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + reasons[i] + "\"";
    }
    return out + "]";
}

std::string caller_text(std::optional<int64_t> caller) {
    return caller ? "Some(" + std::to_string(*caller) + ")" : std::string("None");
}

bool is_manager_id(const ManagerInfo& m, int64_t id) {
    return id == m.session_id || (m.address && id == *m.address);
}

std::optional<int64_t> delegator_of(sql::Connection& conn, int64_t id) {
    auto r = conn.query_int("SELECT delegated_by FROM tmux_sessions WHERE id = ?1", id);
    return r ? *r : std::nullopt;
}

// The session's goals' statuses; nothing when they cannot be read.
std::optional<std::vector<std::string>> goals_of(sql::Connection& conn, int64_t id) {
    auto stmt = conn.prepare("SELECT status FROM cs_goals WHERE owner_session_id = ?1");
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    std::vector<std::string> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        out.push_back(stmt->text(0));
    }
    return out;
}

bool all_goals_finished(const std::optional<std::vector<std::string>>& goals) {
    if (!goals || goals->empty()) return false;
    return std::all_of(goals->begin(), goals->end(),
                       [](const std::string& s) { return s == "accepted" || s == "dropped"; });
}

struct Screen {
    bool idle = false;
    std::optional<std::string> problem;
};

Screen look_at_screen(const session_log::TmuxSessionRecord& record, CloseFacts& facts, int64_t session_id) {
    Screen s;
    if (record.machine_id == "local") {
        auto panes = tmux::list_pane_activity(tmux::Machine::local());
        if (!panes) return s;
        for (const auto& pane : *panes) {
            if (pane.session_name != record.tmux_name) continue;
            auto captured = tmux::capture_pane_with_escapes(record.tmux_name, 0, tmux::Machine::local());
            const std::string screen_text = captured ? *captured : std::string();
            if (resting::pane_shows_idle_agent(screen_text)) {
                s.idle = true;
                log::info(kTarget, "close_guard: #{} pane is an idle agent prompt; its redraws are not output",
                          session_id);
            } else {
                facts.pane_activity = pane.activity;
            }
            facts.running_command = screen::running_command_under(pane.pid, screen::process_table());
            return s;
        }
        return s;
    }
    auto remote = mesh::resolve_machine_for_mesh(record.machine_id);
    if (!remote) {
        s.problem = "machine " + record.machine_id + " is not configured";
        return s;
    }
    auto captured = tmux::capture_pane_with_escapes(record.tmux_name, 0, tmux::Machine(*remote));
    if (!captured) {
        s.problem = "its screen on " + record.machine_id + " could not be read (" + captured.error().message + ")";
        return s;
    }
    if (remote_screen_is_idle(*captured)) {
        s.idle = true;
        log::info(kTarget, "close_guard: #{} on {} is at an idle prompt", session_id, record.machine_id);
    }
    return s;
}

Decision check_inner(int64_t session_id, bool caller_given, int64_t caller_id, bool user_yes, bool brek_yes) {
    const double t = now();
    auto ro = session_log::shared_ro();
    if (!ro) return Decision::refuse(ro.error().message);
    auto gathered = facts_from_db(*ro, session_id);
    if (!gathered) return Decision::refuse(gathered.error().message);
    if (!*gathered) return Decision::refuse("no session row with id " + std::to_string(session_id));
    CloseFacts facts = **gathered;
    facts.voice_floor_held = voice_hold_held_by(session_id);

    auto loaded = session_log::tmux_session_by_id(session_id);
    const std::optional<session_log::TmuxSessionRecord> record = loaded ? *loaded : std::nullopt;
    Screen screen;
    if (record) screen = look_at_screen(*record, facts, session_id);

    auto reasons = screen_refusals(refusals(facts, t), screen.idle, screen.problem);
    const std::optional<int64_t> caller =
        caller_given && caller_id > 0 ? std::optional<int64_t>(caller_id) : std::nullopt;

    if (brek_yes) {
        std::optional<double> answer;
        if (caller)
            if (auto a = last_user_input(*ro, *caller, t - kRefusalMemory)) answer = *a;
        if (!caller || !brek_yes_is_fresh(answer, t))
            return Decision::refuse(
                "refused: user_yes needs the user to have typed or spoken to Brek in the last 30 min; ask the user, "
                "then call again.");
        const auto working = activity_only(reasons);
        log::info(kTarget, "close_guard: #{} by Brek {} with user_yes: working reasons {}", session_id,
                  caller_text(caller), quoted_list(working));
        if (working.empty()) return Decision::allow(Allowed::BrekUserYes);
        return Decision::refuse("refused: " + joined(working) +
                                ". The user said yes, but this session is working now; try again when it is idle.");
    }

    if (record && caller && screen.idle) {
        if (auto manager = project_manager_of(record->project_id);
            manager && is_manager_id(*manager, *caller) &&
            (manager_owns(*ro, *manager, session_id) || manager_owns_by_chain(*ro, *manager, session_id)))
            reasons = waive_for_owning_manager(std::move(reasons));
    }

    std::optional<double> refused_at, answered_at;
    if (caller) {
        refused_at = detail::remembered(*caller, session_id);
        if (refused_at) {
            auto answer = last_user_input(*ro, *caller, *refused_at);
            if (!answer) return Decision::refuse(answer.error().message);
            answered_at = *answer;
        }
    }
    const bool handover = caller && handover_allowed(*caller, session_id, t);
    Decision d = decide(reasons, user_yes, refused_at, answered_at, handover, t);

    if (caller) {
        auto& m = refused();
        std::lock_guard lock(m.mutex);
        const Pair key{*caller, session_id};
        if (d.is_allowed()) {
            m.at.erase(key);
        } else {
            std::erase_if(m.at, [&](const auto& e) { return t - e.second >= kRefusalMemory; });
            m.at.try_emplace(key, t);
        }
    }
    log::info(kTarget, "close_guard: #{} by {} user_yes={}: {}", session_id, caller_text(caller),
              user_yes ? "true" : "false",
              d.is_allowed() ? "allowed (" + std::string(name(*d.allowed)) + ")" : d.refusal);
    return d;
}

}  // namespace

std::string_view name(Allowed reason) {
    switch (reason) {
        case Allowed::Idle:
            return "Idle";
        case Allowed::UserYes:
            return "UserYes";
        case Allowed::Handover:
            return "Handover";
        case Allowed::BrekUserYes:
            return "BrekUserYes";
    }
    return "Idle";
}

double now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(since).count();
    return secs > 0 ? secs : 0;
}

void set_voice_hold_probe(std::function<bool(int64_t)> probe) {
    std::lock_guard lock(s_voice_mutex);
    s_voice_probe = std::move(probe);
}

std::optional<int64_t> resolve_caller(bool given, int64_t caller) {
    if (!given || caller <= 0) return std::nullopt;
    auto ro = session_log::shared_ro();
    if (ro) {
        if (auto found = ro->query_int("SELECT 1 FROM tmux_sessions WHERE id = ?1", caller); found && *found)
            return caller;
        if (auto canonical = session_log::canonical_session_id_in(*ro, caller);
            canonical && *canonical > 0 && *canonical != caller)
            return *canonical;
    }
    return caller;
}

std::optional<ManagerInfo> project_manager_of(std::optional<int64_t> project_id) {
    if (!project_id) return std::nullopt;
    auto manager = session_log::effective_manager_of_project(*project_id);
    if (!manager || !*manager) return std::nullopt;
    ManagerInfo info;
    info.tmux_name = (*manager)->manager.tmux_name;
    info.session_id = (*manager)->manager.id;
    info.project_id = *project_id;
    if (auto address = session_log::manager_address_of_project((*manager)->project_id)) info.address = *address;
    return info;
}

std::optional<std::string> manager_rule(const std::optional<ManagerInfo>& m, std::optional<int64_t> caller,
                                        int64_t session_id, std::string_view tmux_name) {
    if (!m || (caller && is_manager_id(*m, *caller))) return std::nullopt;
    return "refused: only this project's Manager closes its sessions; ask " + m->tmux_name +
           " to close it. Send: converse to_project_id=" + std::to_string(m->project_id) +
           " message=\"Please close session " + std::to_string(session_id) + " (" + std::string(tmux_name) +
           ") if it is finished.\"";
}

Exception exception(bool given, int64_t caller, int64_t session_id, bool user_yes, bool caller_is_brek) {
    if (!given || caller < 1) return Exception::None;
    if (caller == session_id) return Exception::ClosesItself;
    if (user_yes && caller_is_brek) return Exception::BrekUserYes;
    return Exception::None;
}

Decision check(int64_t session_id, bool caller_given, int64_t caller, bool user_yes, bool brek_yes) {
    return check_inner(session_id, caller_given, caller, user_yes, brek_yes);
}

Decision decide(const std::vector<std::string>& reasons, bool user_yes, std::optional<double> refused_at,
                std::optional<double> answered_at, bool handover, double t) {
    if (reasons.empty()) return Decision::allow(Allowed::Idle);
    const std::string list = joined(reasons);
    if (handover) {
        const bool voice = std::find(reasons.begin(), reasons.end(), "it holds the voice floor now") != reasons.end();
        if (!voice) return Decision::allow(Allowed::Handover);
        if (!user_yes)
            return Decision::refuse(
                "refused: " + list +
                ". The user is on a voice call with this Manager. Brek moves the voice to you first "
                "and then asks you again to close it; do not close it before that.");
    } else if (!user_yes) {
        return Decision::refuse("refused: " + list +
                                ". Do not close a session the user is using. Ask the user whether to close it; only "
                                "when the user answers yes in your pane, call close_session again with user_yes:true.");
    }
    if (!refused_at)
        return Decision::refuse("refused: " + list +
                                ". user_yes counts only for the user's answer after Brek refuses a close, so ask the "
                                "user now and call again with user_yes:true once they say yes.");
    if (answered_at && *answered_at > *refused_at && t - *refused_at < kRefusalMemory)
        return Decision::allow(Allowed::UserYes);
    return Decision::refuse("refused: " + list +
                            ". user_yes needs the user's own answer in your pane after this refusal, within 30 min; "
                            "none was found. Ask the user, then call again.");
}

void allow_handover_close(int64_t new_manager, int64_t session_id) {
    const double t = now();
    auto& m = handovers();
    std::lock_guard lock(m.mutex);
    std::erase_if(m.at, [&](const auto& e) { return t - e.second >= kHandoverGrant; });
    m.at[{new_manager, session_id}] = t;
}

bool handover_allowed(int64_t caller, int64_t session_id, double t) {
    auto& m = handovers();
    std::lock_guard lock(m.mutex);
    auto it = m.at.find({caller, session_id});
    return it != m.at.end() && t - it->second < kHandoverGrant;
}

bool brek_yes_is_fresh(std::optional<double> answered_at, double t) {
    return answered_at && t - *answered_at <= kRefusalMemory;
}

bool manager_owns(sql::Connection& conn, const ManagerInfo& m, int64_t session_id) {
    if (auto delegator = delegator_of(conn, session_id); delegator && is_manager_id(m, *delegator)) return true;
    return all_goals_finished(goals_of(conn, session_id));
}

bool manager_owns_by_chain(sql::Connection& conn, const ManagerInfo& m, int64_t session_id) {
    auto target_project = conn.query_int("SELECT project_id FROM tmux_sessions WHERE id = ?1", session_id);
    if (!target_project) return false;
    std::optional<int64_t> at = delegator_of(conn, session_id);
    std::set<int64_t> seen;
    while (at) {
        if (is_manager_id(m, *at)) return true;
        if (!seen.insert(*at).second || seen.size() > kChainLimit) return false;
        auto stmt = conn.prepare("SELECT project_id, delegated_by, status FROM tmux_sessions WHERE id = ?1");
        if (!stmt || !stmt->bind(1, *at)) return false;
        auto found = stmt->step();
        if (!found || !*found) return false;
        const auto project = stmt->int64_opt(0);
        const auto next = stmt->int64_opt(1);
        const std::string status = stmt->text(2);
        if (project != *target_project) return false;
        if (status == "closed" || all_goals_finished(goals_of(conn, *at))) return true;
        at = next;
    }
    return false;
}

namespace detail {

void forget_all() {
    for (auto* m : {&refused(), &handovers()}) {
        std::lock_guard lock(m->mutex);
        m->at.clear();
    }
}

void remember_refusal(int64_t caller, int64_t session_id, double at) {
    auto& m = refused();
    std::lock_guard lock(m.mutex);
    m.at[{caller, session_id}] = at;
}

std::optional<double> remembered(int64_t caller, int64_t session_id) {
    auto& m = refused();
    std::lock_guard lock(m.mutex);
    auto it = m.at.find({caller, session_id});
    return it == m.at.end() ? std::nullopt : std::optional<double>(it->second);
}

}  // namespace detail

}  // namespace brek::close_guard
