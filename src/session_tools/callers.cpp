#include "session_tools/callers.h"

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "process.h"
#include "session_log/current_manager.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/machines.h"
#include "tmux/runner.h"

#include <fmt/format.h>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "brek_core::mcp_handler";

std::optional<std::string> trimmed_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

bool open_manager(const session_log::TmuxSessionRecord& r) { return r.status != "closed" && r.is_manager(); }

}  // namespace

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string indented(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

Result<std::optional<session_log::TmuxSessionRecord>> caller_row(const Caller& caller) {
    if (!caller.session_id) return std::optional<session_log::TmuxSessionRecord>{};
    return session_log::load_session(*caller.session_id);
}

Result<session_log::TmuxSessionRecord> converse_caller(const Caller& caller) {
    if (!caller.session_id)
        return fail("missing 'from_session_id' — this caller has no stable identity. Relaunch the pane from Brek "
                    "Terminal so BREK_SESSION_ID is inherited; refusing name/focus fallback because it can message the "
                    "wrong agent.");
    auto row = session_log::load_session(*caller.session_id);
    if (!row) return fail(fmt::format("failed to resolve caller session {}: {}", *caller.session_id, row.error().message));
    if (!*row)
        return fail(fmt::format(
            "from_session_id {} is stale and has no canonical alias — refusing to guess the caller by name",
            *caller.session_id));
    return std::move(**row);
}

std::optional<std::string> detect_tmux_session() {
    if (auto s = env::value("BREK_SESSION"); s && !s->empty()) return *s;
    auto c = tmux::cmd();
    c.add_args({"display-message", "-p", "#S"});
    auto out = process::run(c, "", process::Deadline::after(std::chrono::seconds(5)), 1 << 16);
    if (!out || !out->success()) return std::nullopt;
    std::string name = text::trim(text::utf8_lossy(out->stdout_bytes));
    if (name.empty()) return std::nullopt;
    return name;
}

Result<std::string> caller_session_name(const json& arguments, const Caller& caller, std::string_view key) {
    auto row = BREK_TRY(caller_row(caller));
    if (row && !row->tmux_name.empty()) return row->tmux_name;
    if (auto explicit_name = trimmed_arg(arguments, key)) return *explicit_name;
    if (caller.session_id)
        return fail(fmt::format(
            "from_session_id {} is not a session on this Mac (no row, no alias), so '{}' cannot tell which project is "
            "yours. Pass from_session (your tmux name) or `project`, or relaunch the pane from this Mac's Brek so "
            "BREK_SESSION_ID is this Mac's id.",
            *caller.session_id, key));
    log::warn(kLog, "'{}' absent and no from_session_id — falling back to tmux auto-detect (returns the FOCUSED "
                    "session, may be wrong)",
              key);
    if (auto found = detect_tmux_session()) return *found;
    return fail(fmt::format("missing '{}' — this pane has no session identity. Relaunch it from Brek Terminal so "
                            "BREK_SESSION_ID is inherited, or pass '{}' explicitly.",
                            key, key));
}

Result<CallerProject> resolve_caller_project(const json& arguments, const Caller& caller, std::string_view what) {
    auto row = BREK_TRY(caller_row(caller));
    const auto from_session = trimmed_arg(arguments, "from_session");
    std::string name;
    if (row && !row->tmux_name.empty()) {
        name = row->tmux_name;
    } else if (caller.session_id && !from_session) {
        return fail(fmt::format(
            "from_session_id {} is not a session on this Mac (no row, no alias), so {} cannot tell which project is "
            "yours. Pass from_session (your tmux name) or `project`, or relaunch the pane from this Mac's Brek so "
            "BREK_SESSION_ID is this Mac's id.",
            *caller.session_id, what));
    } else if (from_session) {
        name = *from_session;
    } else if (auto found = detect_tmux_session()) {
        name = *found;
    } else {
        return fail(fmt::format("missing caller session — pass from_session_id ({})", what));
    }
    std::string machine = row ? machine_id_new(row->machine_id)
                              : optional_machine(arguments, "from_machine").value_or("local");
    std::optional<int64_t> project;
    if (central_stream::enabled()) {
        project = central_stream::cs_session_project_id(name, machine);
    } else if (auto found = session_log::find_session_by_name_and_machine(name, machine); found && *found) {
        project = (*found)->project_id;
    }
    if (!project) return fail(fmt::format("this session isn't in a project — {} needs one", what));
    return CallerProject{name, machine, *project, central_stream::cs_project_name(*project).value_or("project")};
}

Result<std::pair<int64_t, std::string>> resolve_read_project(const json& arguments, const Caller& caller,
                                                             std::string_view what) {
    if (auto ref = trimmed_arg(arguments, "project")) {
        auto id = central_stream::active_project_id_for_ref(*ref);
        if (!id) return fail(fmt::format("no project '{}' — pass a project_name or project_path from search_projects", *ref));
        return std::pair{*id, central_stream::cs_project_name(*id).value_or(*ref)};
    }
    auto cp = BREK_TRY(resolve_caller_project(arguments, caller, what));
    return std::pair{cp.project_id, cp.project_name};
}

std::optional<ProjectManagerInfo> resolve_project_manager(const std::string& project_name) {
    auto ids = session_log::project_ids_for_name(project_name);
    if (!ids) return std::nullopt;
    std::vector<session_log::TmuxSessionRecord> kept;
    for (int64_t id : *ids) {
        auto rows = session_log::sessions_for_project_id(id);
        if (!rows) continue;
        for (auto& r : *rows)
            if (open_manager(r)) kept.push_back(std::move(r));
    }
    auto picked = session_log::current_manager(std::move(kept), 0);
    if (!picked) return std::nullopt;
    return ProjectManagerInfo{picked->tmux_name, picked->machine_id, picked->id, picked->display_name.value_or("")};
}

std::vector<int64_t> make_sole_project_manager_ids(int64_t session_id) {
    std::vector<int64_t> demoted;
    auto row = session_log::load_session(session_id);
    if (!row || !*row) return demoted;
    const auto& me = **row;
    (void)session_log::set_session_role(me.tmux_name, me.machine_id, "manager");
    if (!me.project_id) return demoted;
    auto rows = session_log::sessions_for_project_id(*me.project_id);
    if (!rows) return demoted;
    for (const auto& r : *rows) {
        if (r.id == me.id || !open_manager(r)) continue;
        // Another row of the same name and machine shares the role update; it is this session's own history.
        if (r.tmux_name == me.tmux_name && r.machine_id == me.machine_id) continue;
        if (session_log::set_session_role(r.tmux_name, r.machine_id, "engineer")) demoted.push_back(r.id);
    }
    return demoted;
}

int64_t tag_sole_project_manager(const std::string& tmux_name, const std::string& machine) {
    std::optional<session_log::TmuxSessionRecord> row;
    if (auto r = session_log::find_session_by_name_and_machine(tmux_name, machine); r && *r) row = **r;
    else if (auto o = session_log::find_open_session_by_name_and_machine(tmux_name, machine); o && *o) row = **o;
    if (!row) return -1;
    (void)make_sole_project_manager_ids(row->id);
    return row->id;
}

std::optional<std::string> refuse_remote_caller(const Caller& caller, std::string_view what) {
    if (!caller.origin_machine) return std::nullopt;
    const std::string origin = text::trim(*caller.origin_machine);
    if (origin.empty() || origin == "local" || origin == "host") return std::nullopt;
    return fmt::format("{}: refused for a caller on '{}' — Mac and browser control are only for agents on this Mac",
                       what, origin);
}

}  // namespace brek::session_tools
