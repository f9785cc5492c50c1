// The goals tool: an agent's view of its project's goal ledger.

#include "knowledge_tools/knowledge_tools.h"

#include "base/log.h"
#include "base/json.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "goals/plan.h"
#include "project_fit/project_fit.h"
#include "project_repos/project_repos.h"
#include "session_log/manager_watch.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"
#include "session_tools/session_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace brek::knowledge_tools {
namespace {

using json = nlohmann::json;
constexpr std::string_view kRoute = "brek::route";

std::optional<int64_t> whole_number(const json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return v.get<int64_t>();
    }
    return std::nullopt;
}

std::optional<int64_t> goal_id_arg(const json& args) {
    const auto* v = brek::json::member(args, "id");
    if (!v) return std::nullopt;
    if (auto n = whole_number(*v)) return n;
    if (v->is_string()) {
        const auto ids = goals::parse_ids(v->get<std::string>());
        if (!ids.empty()) return ids.front();
    }
    return std::nullopt;
}

// A positive id, as the tool server's id reader gives it (whole number or decimal text).
std::optional<int64_t> id_arg(const json& args, const char* key) {
    const auto* v = brek::json::member(args, key);
    if (!v) return std::nullopt;
    std::optional<int64_t> n = whole_number(*v);
    if (!n && v->is_string()) {
        std::string_view s = v->get_ref<const std::string&>();
        if (s.starts_with('+')) s.remove_prefix(1);
        int64_t parsed = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) n = parsed;
    }
    if (!n || *n < 1) return std::nullopt;
    return n;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
    return out;
}

std::string bracketed(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

bool is_manager_here(const session_tools::Caller& caller, int64_t project_id) {
    if (!caller.session_id) return false;
    if (auto row = session_log::load_session(*caller.session_id); row && *row) {
        const auto& r = **row;
        if ((r.role == "manager" || r.role == "pm") &&
            central_stream::active_session_project_id(r.tmux_name, r.machine_id) == project_id)
            return true;
    }
    return session_log::is_manager_above_all(*caller.session_id);
}

// The project's own Manager above all projects: Brek's own agent in its own project.
bool caller_is_brek_in(const session_tools::Caller& caller, int64_t project_id) {
    if (!caller.session_id || !session_log::is_manager_above_all(*caller.session_id)) return false;
    auto row = session_log::load_session(*caller.session_id);
    if (!row || !*row) return false;
    return central_stream::active_session_project_id((*row)->tmux_name, (*row)->machine_id) == project_id;
}

std::string list_or_dash(const std::vector<std::string>& items) { return items.empty() ? "-" : joined(items, ", "); }

Result<std::string> plan_text(int64_t project_id, const std::string& name) {
    const auto p = BREK_TRY(goals::plan(project_id));
    std::vector<std::string> ready, blocked, accept;
    for (const auto& g : p.ready) ready.push_back(goals::id_with_tags(g));
    for (const auto& g : p.blocked)
        blocked.push_back(fmt::format("{} ({})", goals::id_with_tags(g), g.blocked_reason.value_or("?")));
    for (const auto& g : p.to_accept) accept.push_back(goals::id_with_tags(g));
    std::string out = fmt::format("PLAN for '{}'\nReady now (parallel): {}\n", name, list_or_dash(ready));
    for (const auto& [g, deps] : p.waiting) {
        std::vector<std::string> names;
        for (auto d : deps) names.push_back(fmt::format("G-{}", d));
        out += fmt::format("Waiting: {} after {}\n", goals::id_with_tags(g), joined(names, ", "));
    }
    out += fmt::format("Blocked: {}\n", list_or_dash(blocked));
    out += fmt::format("To accept: {}", list_or_dash(accept));
    return out;
}

}  // namespace

std::vector<int64_t> id_list(const json* value) {
    std::vector<int64_t> out;
    if (!value) return out;
    if (auto n = whole_number(*value)) return {*n};
    if (value->is_string()) return goals::parse_ids(value->get<std::string>());
    if (value->is_array())
        for (const auto& e : *value) {
            if (auto n = whole_number(e)) out.push_back(*n);
            else if (e.is_string())
                if (auto ids = goals::parse_ids(e.get<std::string>()); !ids.empty()) out.push_back(ids.front());
        }
    return out;
}

std::vector<std::string> tag_list(const json* value) {
    std::vector<std::string> out;
    if (!value) return out;
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        size_t start = 0;
        while (true) {
            const auto comma = s.find(',', start);
            out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (value->is_array()) {
        for (const auto& e : *value)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

Result<goals::NewGoal> new_goal_from(const json& value) {
    goals::NewGoal g;
    const auto title = brek::json::text_member(value, "title");
    if (!title || text::trim(*title).empty()) return fail("each goal needs a 'title'");
    g.title = text::trim(*title);
    const auto done = brek::json::text_member(value, "done_when");
    if (!done || text::trim(*done).empty())
        return fail(fmt::format("goal '{}' needs 'done_when' \u2014 the check that proves it done", g.title));
    g.done_when = text::trim(*done);
    if (const auto* deps = brek::json::member(value, "depends_on")) {
        if (auto n = whole_number(*deps)) g.depends_on = {*n};
        else g.depends_on = id_list(deps);
    }
    g.limits = brek::json::text_member(value, "limits");
    if (const auto* every = brek::json::member(value, "report_every_min")) g.report_every_min = whole_number(*every);
    if (const auto* tags = brek::json::member(value, "tags")) {
        if (tags->is_string()) g.tags = tag_list(tags);
        else if (tags->is_array()) g.tags = tag_list(tags);
    }
    return g;
}

std::string goals_add_reply(std::string_view project_name, const std::vector<std::string>& lines) {
    return fmt::format(
        "Added to '{}':\n{}\nLook first: before work starts, the owner reports what past work it found (LOOK FIRST G-<n>: "
        "\u2026) and waits for your go; with \"nothing found\" it starts at once.",
        project_name, joined(lines, "\n"));
}

std::string goals_brief_block(const std::vector<int64_t>& ids, const std::optional<std::string>& origin_mac) {
    std::string out =
        "\n\nGOALS (ledger ids \u2014 report against these)\n"
        "LOOK FIRST: before any work, search memory, journal, research, code_search and goals for past work on these "
        "goals. Report `LOOK FIRST G-<n>: <what you found, or \"nothing found\" + what you searched>` to your delegator "
        "by converse. If you found something, wait for its go; if nothing, start right away.\n";
    const auto mac = origin_mac ? text::trim(*origin_mac) : std::string();
    for (auto id : ids) {
        auto goal = goals::get(id);
        if (!goal || !*goal) continue;
        auto l = goals::line(**goal);
        if (!mac.empty()) {
            const auto plain = fmt::format("G-{}", id);
            if (const auto at = l.find(plain); at != std::string::npos) l.replace(at, plain.size(), plain + "@" + mac);
        }
        out += l + "\n";
    }
    return out +
           "Report with the goal id at the start of the line: `DONE  G-<n> <evidence>` marks it reported_done, a G-<n> "
           "under FAIL or NEED marks it blocked, `so far` keeps it in progress. Your delegator accepts it. `goals list` "
           "shows where each one stands.";
}

Result<std::string> tool_goals(const json& args, const session_tools::Caller& caller) {
    const auto action_arg = brek::json::text_member(args, "action");
    const std::string action = action_arg.value_or("list");
    const auto id = goal_id_arg(args);

    int64_t project_id = 0;
    std::string project_name;
    if (id && (action == "get" || action == "update" || action == "accept")) {
        auto goal = BREK_TRY(goals::get(*id));
        if (!goal) return fail(fmt::format("no goal G-{}", *id));
        project_id = goal->project_id;
        project_name = central_stream::cs_project_name(project_id).value_or("");
    } else if (action == "list" || action == "plan" || action == "stale") {
        auto [pid, name] = BREK_TRY(session_tools::resolve_read_project(args, caller, "the goal ledger"));
        project_id = pid;
        project_name = std::move(name);
    } else {
        if (auto project = brek::json::text_member(args, "project"); project && !text::trim(*project).empty())
            return fail(fmt::format(
                "'{}' writes to your own project only \u2014 `project` ('{}') is for reading. To add to another "
                "project, ask an agent working there (converse).",
                action, text::trim(*project)));
        auto own = BREK_TRY(session_tools::resolve_caller_project(args, caller, "the goal ledger"));
        project_id = own.project_id;
        project_name = own.project_name;
    }

    const goals::GoalActor actor{caller.session_id, is_manager_here(caller, project_id)};
    const auto note = brek::json::text_member(args, "note");

    if (action == "list") {
        const bool include_closed = brek::json::member(args, "include_closed") && *brek::json::member(args, "include_closed") == json(true);
        std::vector<goals::Goal> all;
        for (auto pid : project_repos::siblings(project_id)) {
            auto some = BREK_TRY(goals::list(pid, include_closed));
            all.insert(all.end(), some.begin(), some.end());
        }
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        if (all.empty()) return fmt::format("(no active goals in '{}')", project_name);
        std::vector<std::string> lines;
        for (const auto& g : all) lines.push_back(goals::line(g));
        return joined(lines, "\n");
    }
    if (action == "get") {
        if (!id) return fail("missing 'id'");
        auto goal = BREK_TRY(goals::get(*id));
        if (!goal) return fail(fmt::format("no goal G-{}", *id));
        return goals::to_json(*goal).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (action == "add") {
        std::vector<goals::NewGoal> wanted;
        if (const auto* list = brek::json::member(args, "goals"); list && list->is_array()) {
            for (const auto& e : *list) wanted.push_back(BREK_TRY(new_goal_from(e)));
        } else {
            wanted.push_back(BREK_TRY(new_goal_from(args)));
        }
        const auto owner = id_arg(args, "owner_session_id");
        std::vector<int64_t> added;
        std::vector<std::string> lines;
        for (const auto& g : wanted) {
            const auto new_id = BREK_TRY(goals::add(project_id, g, caller.session_id, owner));
            added.push_back(new_id);
            if (auto loaded = goals::get(new_id); loaded && *loaded) lines.push_back(goals::line(**loaded));
        }
        std::string answer = goals_add_reply(project_name, lines);
        if (caller_is_brek_in(caller, project_id)) {
            const json* fit_arg = brek::json::member(args, "project_fit");
            const auto fit = fit_arg ? project_fit::from_json(*fit_arg) : std::nullopt;
            const auto count = static_cast<uint32_t>(added.size());
            const auto advice = project_fit::advice(
                fit, count, added.empty() ? std::nullopt : std::optional<int64_t>(added.front()));
            if (fit && project_fit::reasons(*fit, count).size() >= 2) {
                for (auto g : added) (void)goals::set_tags(g, {"project-fit-ask"}, goals::TagModeKind::Add, actor);
                log::info(kRoute, "project_fit: ask on {}", bracketed(added));
            }
            if (!advice.empty()) answer += "\n" + advice;
        }
        return answer;
    }
    if (action == "update") {
        if (!id) return fail("missing 'id'");
        std::vector<std::string> lines;
        if (const auto owner = id_arg(args, "owner_session_id")) {
            bool allowed = actor.is_manager;
            if (!allowed && caller.session_id)
                if (auto goal = goals::get(*id); goal && *goal)
                    allowed = (*goal)->created_by_session_id && *(*goal)->created_by_session_id == *caller.session_id;
            if (!allowed) return fail(fmt::format("G-{}: only the Manager or the goal's creator can change its owner", *id));
            BREK_TRY_VOID(goals::set_owner(*id, *owner));
            lines.push_back(fmt::format("G-{} owner \u2192 #{}", *id, *owner));
        }
        if (const auto* tags = brek::json::member(args, "tags"); tags && !tags->is_null()) {
            const auto mode = BREK_TRY(goals::TagMode::parse(brek::json::text_member(args, "tags_mode")));
            const auto goal = BREK_TRY(goals::set_tags(*id, tag_list(tags), mode, actor));
            lines.push_back(fmt::format("G-{} tags \u2192 [{}]", *id, joined(goal.tags, ", ")));
        }
        if (const auto status = brek::json::text_member(args, "status")) {
            const auto goal = BREK_TRY(goals::transition(*id, *status, actor, note));
            if ((*status == "blocked" || *status == "reported_done") && goal.owner_session_id)
                (void)session_log::manager_watch::on_agent_reported_to(
                    *goal.owner_session_id, *status == "blocked" ? "blocked" : "done", goals::line(goal), std::nullopt);
            lines.push_back(goals::line(goal));
        }
        if (const auto decision = brek::json::text_member(args, "project_decision")) {
            const auto tag = project_fit::decision_tag(*decision);
            if (!tag) return fail(fmt::format("project_decision '{}': use yes, no or later", *decision));
            const auto goal = BREK_TRY(goals::set_tags(*id, {*tag}, goals::TagModeKind::Add, actor));
            log::info(kRoute, "project_fit: G-{} answered {}", *id, *tag);
            lines.push_back(fmt::format("G-{} {} (tags [{}])", *id, *tag, joined(goal.tags, ", ")));
        }
        if (lines.empty())
            return fail("nothing to update \u2014 pass status (+ note), owner_session_id, tags or project_decision");
        return joined(lines, "\n");
    }
    if (action == "accept") {
        if (!id) return fail("missing 'id'");
        auto goal = BREK_TRY(goals::transition(*id, "accepted", actor, note));
        if (const auto tags = tag_list(brek::json::member(args, "tags")); !tags.empty())
            goal = BREK_TRY(goals::set_tags(*id, tags, goals::TagModeKind::Add, actor));
        std::string answer = goals::line(goal);
        if (goal.owner_session_id) {
            auto owned = goals::owned_by(*goal.owner_session_id);
            if (auto hint = goals::close_hint(goal.owner_session_id, owned ? *owned : std::vector<goals::Goal>{}))
                answer += "\n" + *hint;
        }
        return answer;
    }
    if (action == "plan") return plan_text(project_id, project_name);
    if (action == "stale") {
        const auto stale = BREK_TRY(goals::stale(project_id));
        if (stale.empty()) return fmt::format("(no stale goals in '{}')", project_name);
        std::vector<std::string> lines;
        for (const auto& g : stale) lines.push_back(goals::line(g));
        return joined(lines, "\n");
    }
    return fail(fmt::format("unknown action '{}' (list|get|add|update|accept|plan|stale)", action));
}

}  // namespace brek::knowledge_tools
