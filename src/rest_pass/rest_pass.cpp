#include "rest_pass/rest_pass.h"

#include "base/json.h"
#include "base/text.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "helpers/helpers.h"
#include "machine/machine.h"
#include "mcp_handler/mcp_handler.h"
#include "node_client/mesh_machine.h"
#include "session_log/activity.h"
#include "session_log/records.h"
#include "session_tools/machines.h"
#include "session_tools/resume.h"
#include "session_tools/services.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <algorithm>

namespace brek::rest_pass {

using nlohmann::json;

Hook<bool(std::string_view machine_id)> PEER_RUNS_BREK;

namespace {

json report(const std::string& reason) {
    json r = json::object();
    r["failed"] = json::array();
    r["reason"] = reason;
    r["rested"] = json::array();
    return r;
}

std::vector<resting::Candidate> local_candidates(const Protected& protected_ids) {
    auto c = resting::collect_on("local", protected_ids);
    return c ? std::move(*c) : std::vector<resting::Candidate>{};
}

bool peer_runs_brek(std::string_view machine) {
    auto hook = PEER_RUNS_BREK.get();
    return hook && (*hook)(machine);
}

// Machines with open agents that this computer manages (they run no instance of their own).
std::vector<std::string> managed_machines() {
    std::vector<std::string> out;
    if (auto machines = session_log::open_agent_machines())
        for (auto& m : *machines)
            if (!peer_runs_brek(m)) out.push_back(m);
    return out;
}

// Nothing when this computer manages the machine's sessions; else the refusal.
std::optional<std::string> owns_row(std::string_view machine, const std::vector<std::string>& managed) {
    const std::string t = text::trim(machine);
    if (t.empty() || t == "local" || t == "host" || std::find(managed.begin(), managed.end(), t) != managed.end())
        return std::nullopt;
    return "this session is on " + t + ", which runs its own Brek; rest it there: pass home:\"" + t +
           "\" with the id " + t + "'s status gives";
}

// After a failed kill: true only when tmux itself answered that the session
// (or its server) is gone. A computer that cannot be reached leaves it open,
// and a session that may still run is not marked resting.
bool certainly_gone(const std::string& tmux_name, const tmux::Machine& target) {
    auto probe = tmux::run_on_before({"has-session", "-t", "=" + tmux_name}, target,
                                     process::Deadline::after(std::chrono::seconds(10)));
    if (probe) return false;
    const std::string why = text::ascii_lower(probe.error().message);
    for (std::string_view gone : {"can't find session", "no server running", "no sessions", "error connecting to"})
        if (why.find(gone) != std::string::npos) return true;
    return false;
}

}  // namespace

bool idle_rest_on(const json& settings) {
    const json& v = ::brek::json::member_or_null(settings, "idle_rest");
    return !(v.is_boolean() && !v.get<bool>());
}

Result<void> rest_one_on(int64_t id, const std::string& tmux_name, const std::string& reason,
                         const std::optional<remote_machine::RemoteMachine>& machine, double idle_seconds) {
    auto marked = session_log::mark_session_resting(id, reason);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return fail("not open");
    const tmux::Machine target = machine ? tmux::Machine(*machine) : tmux::Machine::local();
    if (auto killed = tmux::kill_session(tmux_name, target); !killed) {
        if (!certainly_gone(tmux_name, target)) {
            (void)session_log::unmark_session_resting(id);
            resting::record("#" + std::to_string(id) + " " + tmux_name + ": rest failed, kill: " +
                            killed.error().message);
            return std::unexpected(killed.error());
        }
    }
    if (auto release = session_tools::services().release_voice_hold) (void)release(id);
    inbox_to_pane::stop_for(id);
    resting::record("#" + std::to_string(id) + " " + tmux_name + ": rested (" + reason + "), idle " +
                    std::to_string(static_cast<long long>(resting::idle_minutes(idle_seconds))) + " min");
    return {};
}

Result<void> rest_one(int64_t id, const std::string& tmux_name, const std::string& reason, double idle_seconds) {
    return rest_one_on(id, tmux_name, reason, std::nullopt, idle_seconds);
}

json rest_ids(const std::vector<resting::Candidate>& candidates, const std::vector<int64_t>& ids,
              const std::string& reason, double now) {
    json r = report(reason);
    for (int64_t id : ids) {
        auto c = std::find_if(candidates.begin(), candidates.end(), [&](const auto& x) { return x.id == id; });
        if (c == candidates.end()) continue;
        const double idle = resting::idle_for(*c, now);
        if (auto done = rest_one_on(id, c->tmux_name, reason, std::nullopt, idle)) {
            r["rested"].push_back({{"idle_min", resting::idle_minutes(idle)}, {"session", c->tmux_name},
                                   {"session_id", id}});
        } else {
            r["failed"].push_back({{"error", done.error().message}, {"session", c->tmux_name}, {"session_id", id}});
        }
    }
    return r;
}

json rest_idle(const Protected& protected_ids) {
    const double now = resting::now_seconds();
    const auto candidates = local_candidates(protected_ids);
    return rest_ids(candidates, resting::idle_order(resting::pairs_of(candidates), now), "idle 2h", now);
}

json rest_idle_helpers(const Protected& protected_ids) {
    if (!idle_rest_on(helpers::settings())) return report("helper idle rest is off");
    const double now = resting::now_seconds();
    std::vector<int64_t> helper_ids;
    if (auto rows = session_log::list_tmux_sessions())
        for (const auto& row : *rows)
            if (row.project_path && helpers::helper_for_path(*row.project_path)) helper_ids.push_back(row.id);
    if (helper_ids.empty()) return report("helper idle 30 min");
    const auto candidates = local_candidates(protected_ids);
    return rest_ids(candidates, resting::helper_idle_order(resting::pairs_of(candidates), helper_ids, now),
                    "helper idle 30 min", now);
}

json rest_for_memory(const Protected& protected_ids, size_t largest) {
    const double now = resting::now_seconds();
    const auto candidates = local_candidates(protected_ids);
    const auto ids = resting::memory_order(resting::pairs_of(candidates), largest, now);
    if (ids.empty())
        resting::record("memory critical: nothing to rest (" + std::to_string(candidates.size()) +
                        " agents open, none eligible)");
    return rest_ids(candidates, ids, "memory critical", now);
}

Result<json> rest_session(int64_t id, const Protected& protected_ids) {
    auto row = session_log::tmux_session_by_id(id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("no session row with id " + std::to_string(id));
    const std::string machine = (*row)->machine_id;
    if (!machine::is_local(text::trim(machine)))
        if (auto refusal = owns_row(machine, managed_machines())) return fail(*refusal);
    auto candidates = resting::collect_on(machine, protected_ids);
    if (!candidates) return std::unexpected(candidates.error());
    auto c = std::find_if(candidates->begin(), candidates->end(), [&](const auto& x) { return x.id == id; });
    if (c == candidates->end())
        return fail("session " + std::to_string(id) + " is not an open agent with a running tmux session");
    const double now = resting::now_seconds();
    if (auto refusal = resting::eligibility(*c, now, 0))
        return fail("session " + std::to_string(id) + " kept: " + *refusal);
    std::optional<remote_machine::RemoteMachine> target;
    if (!machine::is_local(machine)) target = mesh::resolve_machine_for_mesh(machine);
    const double idle = resting::idle_for(*c, now);
    if (auto done = rest_one_on(id, c->tmux_name, "asked", target, idle); !done)
        return std::unexpected(done.error());
    json out = json::object();
    out["idle_min"] = resting::idle_minutes(idle);
    out["machine"] = machine;
    out["rested"] = true;
    out["session"] = c->tmux_name;
    out["session_id"] = id;
    return out;
}

Result<bool> wake_if_resting(int64_t id) {
    auto row = session_log::tmux_session_by_id(id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("no session row with id " + std::to_string(id));
    if ((*row)->status != "resting") return false;
    if (auto resumed = session_tools::resume_session_by_id(id); !resumed) return std::unexpected(resumed.error());
    std::string name = (*row)->tmux_name;
    if (auto again = session_log::tmux_session_by_id(id); again && *again) name = (*again)->tmux_name;
    resting::wait_for_agent(name);
    resting::record("#" + std::to_string(id) + " " + name + ": woken");
    return true;
}

json status(const Protected& protected_ids) {
    const double now = resting::now_seconds();
    std::string self = mcp_handler::fleet_name().value_or("");
    if (self.empty()) self = session_tools::self_name();
    json agents = json::array();
    json unreadable = json::array();
    auto add = [&](const resting::Candidate& c, const std::string& machine) {
        json e = json::object();
        e["idle_min"] = resting::idle_minutes(resting::idle_for(c, now));
        e["machine"] = machine;
        e["project"] = nullptr;
        if (auto row = session_log::load_session(c.id); row && *row && (*row)->project_name)
            e["project"] = *(*row)->project_name;
        e["session"] = c.tmux_name;
        e["session_id"] = c.id;
        auto refusal = resting::eligibility(c, now, resting::kTwoHourLimit);
        e["verdict"] = refusal ? "keep: " + *refusal : std::string("rest");
        agents.push_back(std::move(e));
    };
    for (const auto& c : local_candidates(protected_ids)) add(c, self);
    for (const auto& m : managed_machines()) {
        auto got = resting::collect_on(m, protected_ids);
        if (!got) {
            unreadable.push_back({{"error", got.error().message}, {"machine", m}});
            continue;
        }
        for (const auto& c : *got) add(c, m);
    }
    json out = json::object();
    out["agents"] = std::move(agents);
    out["unreadable"] = std::move(unreadable);
    return out;
}

std::string rest_idle_helpers_text(const std::optional<std::string>& protected_json) {
    Protected ids;
    if (protected_json)
        if (auto parsed = ::brek::json::parse(*protected_json); parsed && parsed->is_array()) {
            bool all_ints = true;
            for (const auto& v : *parsed) {
                if (!v.is_number_integer()) {
                    all_ints = false;
                    break;
                }
                ids.push_back(v.get<int64_t>());
            }
            if (!all_ints) ids.clear();
        }
    return rest_idle_helpers(ids).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace brek::rest_pass
