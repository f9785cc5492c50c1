#include "goals/plan.h"

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

namespace brek::goals {
namespace {

constexpr std::string_view kModule = "brek_core::goals";

constexpr std::string_view kColumns =
    "id, project_id, title, done_when, depends_on, limits, owner_session_id, created_by_session_id, status, evidence, "
    "blocked_reason, report_every_min, last_report_at, created_at, updated_at, accepted_at, tags, owner_ref";

std::atomic<bool (*)(std::string_view)> s_hub_elsewhere{nullptr};

std::string bracketed(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

std::optional<session_log::TmuxSessionRecord> session_row(int64_t id) {
    if (id <= 0) return std::nullopt;
    auto row = session_log::load_session(id);  // maps the id to its canonical row
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

}  // namespace

void set_hub_elsewhere_test(bool (*hub_elsewhere)(std::string_view)) { s_hub_elsewhere.store(hub_elsewhere); }

Result<Plan> plan_into(sql::Connection& conn, int64_t project_id) {
    const auto all = BREK_TRY(list_into(conn, project_id, true));
    std::set<int64_t> accepted;
    for (const auto& g : all)
        if (g.status == "accepted") accepted.insert(g.id);
    Plan p;
    for (const auto& g : all) {
        if (g.status == "blocked") {
            p.blocked.push_back(g);
        } else if (g.status == "reported_done") {
            p.to_accept.push_back(g);
        } else if (g.status == "open" || g.status == "in_progress") {
            std::vector<int64_t> pending;
            for (auto d : g.depends_on)
                if (!accepted.contains(d)) pending.push_back(d);
            if (pending.empty()) p.ready.push_back(g);
            else p.waiting.emplace_back(g, std::move(pending));
        }
    }
    return p;
}

Result<Plan> plan(int64_t project_id) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return plan_into(conn, project_id);
}

Result<std::vector<Goal>> stale_into(sql::Connection& conn, std::optional<int64_t> project_id, double now) {
    if (!conn.table_exists("cs_goals")) return std::vector<Goal>{};
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT {} FROM cs_goals WHERE status IN ('open', 'in_progress') AND owner_session_id IS NOT NULL "
        "AND (?1 IS NULL OR project_id = ?1) "
        "AND COALESCE(last_report_at, created_at) + report_every_min * 60 < ?2 ORDER BY id",
        kColumns)));
    BREK_TRY_VOID(stmt.bind_all(project_id, now));
    std::vector<Goal> out;
    while (BREK_TRY(stmt.step())) out.push_back(map_goal(stmt));
    return out;
}

Result<std::vector<Goal>> stale(std::optional<int64_t> project_id) {
    const double now = std::max(0.0, time::unix_now());
    auto conn = BREK_TRY(session_log::shared_ro());
    return stale_into(conn, project_id, now);
}

Result<std::vector<NudgeGroup>> due_nudges_into(sql::Connection& conn, double now) {
    if (!conn.table_exists("cs_goals")) return std::vector<NudgeGroup>{};
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT id FROM cs_goals WHERE status IN ('open', 'in_progress') "
        "AND (owner_session_id IS NOT NULL OR owner_ref IS NOT NULL) "
        "AND created_by_session_id IS NOT NULL "
        "AND (owner_session_id IS NULL OR owner_session_id <> created_by_session_id) "
        "AND COALESCE(last_report_at, created_at) + report_every_min * 60 < ?1 "
        "AND (last_nudged_at IS NULL OR last_nudged_at + report_every_min * 60 < ?1) "
        "ORDER BY created_by_session_id, id"));
    BREK_TRY_VOID(stmt.bind(1, now));
    std::vector<int64_t> ids;
    while (BREK_TRY(stmt.step())) ids.push_back(stmt.int64(0));
    std::vector<NudgeGroup> groups;
    for (auto id : ids) {
        auto goal = BREK_TRY(get_into(conn, id));
        if (!goal) continue;  // vanished meanwhile
        const int64_t creator = goal->created_by_session_id.value_or(0);
        if (groups.empty() || groups.back().creator != creator) groups.push_back(NudgeGroup{creator, {}});
        groups.back().goals.push_back(std::move(*goal));
    }
    return groups;
}

Result<void> mark_nudged_into(sql::Connection& conn, const std::vector<int64_t>& goal_ids, double now) {
    for (auto id : goal_ids) BREK_TRY_VOID(conn.execute("UPDATE cs_goals SET last_nudged_at = ?1 WHERE id = ?2", now, id));
    return {};
}

std::string nudge_text(const std::vector<Goal>& goals, double now) {
    std::string out = "[goals] No report inside the interval for:\n";
    for (const auto& g : goals) {
        const std::string owner = g.owner_ref ? *g.owner_ref : fmt::format("#{}", g.owner_session_id.value_or(0));
        const double since = g.last_report_at.value_or(g.created_at);
        const auto minutes = static_cast<int64_t>(std::llround((now - since) / 60.0));
        out += fmt::format("G-{} {} (owner {}): {} min since last report, interval {} min\n", g.id, g.title, owner,
                           minutes, g.report_every_min);
    }
    return out + "Ask the owner for a report, or update the goal with `goals update`.";
}

unsigned nudge_stale() {
    double now = 0;
    std::vector<NudgeGroup> groups;
    {
        auto rw = session_log::shared_rw();
        if (!rw) return 0;
        now = time::unix_now();
        auto due = due_nudges_into(rw->conn(), now);
        if (!due) return 0;
        groups = std::move(*due);
    }
    unsigned sent = 0;
    for (const auto& group : groups) {
        std::vector<int64_t> ids;
        for (const auto& g : group.goals) ids.push_back(g.id);
        const int64_t c = group.creator;
        if (auto creator = session_row(c)) {
            if (peer_runs_brek(creator->machine_id)) {
                log::debug(kModule, "goals: stale nudge to #{} skipped: its Mac ({}) runs its own Brek and owns those goals",
                           c, creator->machine_id);
                continue;
            }
        }
        if (auto target = session_row(c); target && target->status != "closed") {
            const auto machine = text::trim(target->machine_id);
            const auto hub = s_hub_elsewhere.load();
            if (!machine.empty() && machine != "host" && machine != "local" && hub && hub(machine)) {
                log::info(kModule, "goals: stale nudge to #{} for {} skipped: it is on the hub Mac ({}) and this Mac is not the hub",
                          target->id, bracketed(ids), machine);
            } else {
                agent_inbox::Message msg;
                msg.from_session = "brek";
                msg.from_machine = "local";
                msg.to_session = target->tmux_name;
                msg.to_machine = target->machine_id;
                msg.body = nudge_text(group.goals, now);
                msg.kind = "system_nudge";
                msg.to_session_id = target->id;
                if (auto inbox = agent_inbox::send(msg)) {
                    log::info(kModule, "goals: stale nudge inbox #{} to #{} for {}", *inbox, target->id, bracketed(ids));
                    ++sent;
                } else {
                    log::warn(kModule, "goals: stale nudge to #{} failed: {}", target->id, inbox.error().message);
                }
            }
        }
        // Marked whenever this Mac is responsible, sent or not: the next try waits a full interval.
        if (auto rw = session_log::shared_rw()) (void)mark_nudged_into(rw->conn(), ids, now);
    }
    return sent;
}

Result<Goal> user_action_into(sql::Connection& conn, int64_t goal_id, std::string_view action,
                              const std::optional<std::string>& note) {
    auto found = BREK_TRY(get_into(conn, goal_id));
    if (!found) return fail(fmt::format("no goal G-{}", goal_id));
    const Goal& g = *found;
    std::optional<std::string> reason;
    if (note) {
        auto t = text::trim(*note);
        if (!t.empty()) reason = std::move(t);
    }
    const GoalActor user{std::nullopt, true};
    if (action == "accept") {
        if (g.status != "reported_done")
            return fail(fmt::format("G-{} is {}; only a reported_done goal can be accepted", g.id, g.status));
        return transition_into(conn, g.id, "accepted", user, reason);
    }
    if (action == "send_back") {
        if (g.status != "reported_done")
            return fail(fmt::format("G-{} is {}; only a reported_done goal can be sent back", g.id, g.status));
        if (!reason) return fail(fmt::format("G-{}: say why it goes back, in one line", g.id));
        return transition_into(conn, g.id, "in_progress", user, reason);
    }
    if (action == "drop") {
        if (g.is_closed()) return fail(fmt::format("G-{} is {}; it is already closed", g.id, g.status));
        return transition_into(conn, g.id, "dropped", user, reason);
    }
    return fail(fmt::format("unknown action '{}' (accept|send_back|drop)", action));
}

Result<Goal> user_action(int64_t goal_id, std::string_view action, const std::optional<std::string>& note) {
    Goal goal;
    {
        auto rw = BREK_TRY(session_log::shared_rw());
        goal = BREK_TRY(user_action_into(rw.conn(), goal_id, action, note));
    }
    log::info(kModule, "goals: G-{} {} by the user in the app \u2192 {}", goal.id, action, goal.status);
    if ((action == "drop" || action == "send_back") && goal.owner_session_id) {
        if (auto owner = session_row(*goal.owner_session_id); owner && owner->status != "closed") {
            std::string reason;
            if (note && !text::trim(*note).empty()) reason = ": " + text::trim(*note);
            const std::string body =
                action == "send_back"
                    ? fmt::format("[goal] G-{} \"{}\" was sent back by the user{}. It is in_progress again; report when it is done.",
                                  goal.id, goal.title, reason)
                    : fmt::format("[goal] G-{} \"{}\" was dropped by the user{}. Stop work on it.", goal.id, goal.title,
                                  reason);
            agent_inbox::Message msg;
            msg.from_session = "brek";
            msg.from_machine = "local";
            msg.to_session = owner->tmux_name;
            msg.to_machine = owner->machine_id;
            msg.body = body;
            msg.kind = "system_nudge";
            msg.to_session_id = owner->id;
            if (auto inbox = agent_inbox::send(msg))
                log::info(kModule, "goals: told #{} about G-{} ({}), inbox #{}", owner->id, goal.id, action, *inbox);
            else
                log::warn(kModule, "goals: telling #{} about G-{} ({}) failed: {}", owner->id, goal.id, action,
                          inbox.error().message);
        }
    }
    return goal;
}

std::optional<std::string> close_hint(std::optional<int64_t> session, const std::vector<Goal>& goals) {
    if (!session || goals.empty()) return std::nullopt;
    if (!std::all_of(goals.begin(), goals.end(), [](const Goal& g) { return g.is_closed(); })) return std::nullopt;
    return fmt::format("All goals of #{} are closed: close_session it (session_id {}) once it sits at an idle prompt.",
                       *session, *session);
}

}  // namespace brek::goals
