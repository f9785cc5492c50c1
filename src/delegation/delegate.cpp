// The delegate tool: a task handed to a new engineer or project Manager, on
// this computer or through a fleet peer's own Brek.

#include "delegation/delegation.h"

#include "base/log.h"
#include "base/text.h"
#include "machine/machine.h"
#include "manager_handover/manager_handover.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/manager_watch.h"
#include "session_log/names.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"
#include "session_tools/start.h"
#include "tmux/ssh.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace brek::delegation {

namespace {

using json = nlohmann::json;
using session_log::TmuxSessionRecord;
using session_tools::Caller;

constexpr const char* kComm = "brek::comm";

Hook<Services> s_services;

std::optional<std::string> text_member(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> positive_member(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const int64_t v = it->get<int64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
}

std::optional<TmuxSessionRecord> load(std::optional<int64_t> id) {
    if (!id) return std::nullopt;
    auto row = session_log::load_session(*id);
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

std::string goal_list(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", G-" : "G-") + std::to_string(ids[i]);
    return out;
}

void drop_goals(const Services& s, const std::vector<int64_t>& ids, std::optional<int64_t> actor, const char* note) {
    if (!s.drop_goal) return;
    for (int64_t id : ids) s.drop_goal(id, actor, note);
}

// The folder test of a configured machine: `test -d` over ssh; any failure counts as missing.
bool folder_exists(const std::string& machine, const std::string& cwd) {
    if (machine::is_local(machine)) {
        std::error_code ec;
        return std::filesystem::is_directory(cwd, ec);
    }
    auto target = session_tools::resolve_machine_id(machine);
    if (!target || target->is_local()) return true;  // a machine nobody configured is not tested
    return bool(tmux::ssh_command_with(*target->remote(), "test -d " + text::shell_quote(cwd), 10.0, true));
}

// Goals of a delegation: read and created in the ledger of `project`.
Result<std::vector<int64_t>> create_goals(const Services& s, const json& goals, std::optional<int64_t> project,
                                          std::optional<int64_t> by, const char* no_project) {
    if (!s.create_goals) return fail("goals: the goal ledger is not available here — delegate without goals");
    if (!project) return fail(no_project);
    return s.create_goals(*project, goals, by);
}

std::optional<int64_t> caller_project_for_goals(const json& arguments, const Caller& caller) {
    auto p = session_tools::resolve_caller_project(arguments, caller, "goals");
    if (!p) return std::nullopt;
    return p->project_id;
}

}  // namespace

Hook<Services>& services_hook() { return s_services; }

Result<std::optional<SpawnOrigin>> spawn_origin(const json& arguments, const Caller& caller) {
    auto it = arguments.find("relay_spawn");
    if (it == arguments.end() || !it->is_object()) return std::optional<SpawnOrigin>{};
    // Only a fleet peer's Brek relays a delegation; an agent cannot make itself one.
    const auto peers = session_tools::messaging_services();
    if (!caller.origin_machine || !peers.is_peer || !peers.is_peer(*caller.origin_machine))
        return fail("a relayed spawn must come from another Mac's Brek in this fleet");
    const json& r = *it;
    SpawnOrigin o;
    o.project_id = positive_member(r, "project_id");
    o.from_session = text_member(r, "from_session").value_or("");
    if (auto home = text_member(r, "home"); home && !text::trim(*home).empty()) {
        if (auto home_id = positive_member(r, "home_id")) {
            o.home = text::trim(*home);
            o.home_id = home_id;
        }
    }
    auto m = r.find("is_manager");
    o.is_manager = m != r.end() && m->is_boolean() && m->get<bool>();
    return std::optional(std::move(o));
}

Result<std::string> tool_delegate(const json& a, const Caller& caller, const session_tools::VerifyPacing& pacing) {
    // Step 1: arguments.
    const auto role = text_member(a, "role");
    if (role && *role != "manager" && *role != "engineer")
        return fail(fmt::format("Unsupported role '{}'. Use engineer or project manager.", *role));
    const bool manager = (role && *role == "manager") ||
                         (a.contains("as_manager") && a["as_manager"].is_boolean() && a["as_manager"].get<bool>());
    const auto session = text_member(a, "session");
    if (!session) return fail("missing 'session'");
    const auto task = text_member(a, "task");
    if (!task) return fail("missing 'task'");
    const auto cwd = text_member(a, "cwd");
    if (!cwd) return fail("missing 'cwd'");
    const std::string agent = text_member(a, "agent").value_or("claude");
    const auto provider = text_member(a, "provider");
    if (task->empty()) return fail("'task' is empty");
    const auto origin = BREK_TRY(spawn_origin(a, caller));
    const bool relayed = origin.has_value();
    const std::optional<int64_t> from = caller.session_id;
    const Services s = [] {
        auto got = s_services.get();
        return got ? *got : Services{};
    }();

    // Step 2: target machine and folder.
    const std::string machine = relayed ? std::string("local") : session_tools::delegate_machine(a, caller);
    if (auto known = session_log::search_projects(std::nullopt, machine); known && !known->empty()) {
        bool found = false;
        for (const auto& p : *known) found = found || p.path == *cwd;
        if (!found)
            return fail(fmt::format(
                "cwd '{}' is not a known project on '{}'. Run search_projects first and pass a project_path from its "
                "results (open the project once if it's brand new so it gets indexed).",
                *cwd, machine));
    }
    if (!folder_exists(machine, *cwd))
        return fail(fmt::format(
            "cwd '{}' does not exist on '{}'. It is indexed but the directory is gone (or the row was attributed to the "
            "wrong machine). Pick another project_path from search_projects, or create the directory on '{}' first.",
            *cwd, machine, machine));
    // The folder is not marked trusted for the agent here: only the user's own
    // choice (making or picking the project) may do that, never a delegation.
    const std::string folder_name = std::filesystem::path(*cwd).filename().string();
    const std::string project_name =
        !folder_name.empty() && text::is_valid_utf8(folder_name) ? folder_name : *session;

    // Step 3: the project of the new session.
    const auto delegator_row = from ? load(session_log::reply_id(*from)) : std::nullopt;
    const std::optional<std::string> peer =
        relayed || !s.spawn_peer_for ? std::nullopt : s.spawn_peer_for(machine);
    std::optional<int64_t> folder_project;
    if (auto p = session_log::project_id_for_path(machine, *cwd); p) folder_project = *p;
    std::optional<int64_t> project = folder_project;
    if (delegator_row && delegator_row->project_id && !relayed && !peer && machine::is_remote(machine) && !manager)
        project = delegator_row->project_id;

    // Step 4: a second Manager only by the first one's hand.
    if (manager && !(relayed && origin->is_manager) && folder_project) {
        if (auto rows = session_log::sessions_for_project_id(*folder_project)) {
            for (const auto& row : *rows) {
                if (row.role != "manager" || row.status == "closed") continue;
                if (!from || *from != row.id)
                    return fail(fmt::format(
                        "Refusing manager succession for '{}': it already has a Manager (session_id {}), and only that "
                        "Manager can appoint a successor. If you ARE the Manager, pass your own session_id as "
                        "from_session_id. To delegate ordinary work, omit role (spawns an engineer).",
                        project_name, row.id));
                break;
            }
        }
    }

    // Step 5: Brek's own agent talks to a project's Manager, not its engineers.
    if (!relayed && !manager && from && folder_project) {
        if (auto me = load(from)) {
            const auto tag = BREK_TRY(session_tools::tag_from_args(a));
            TmuxSessionRecord draft;
            draft.tmux_name = fmt::format("(new engineer in {})", project_name);
            draft.machine_id = machine;
            draft.role = "engineer";
            draft.project_id = folder_project;
            draft.status = "active";
            const auto routes = session_tools::messaging_services();
            const auto verdict = routes.route(*me, draft, tag);
            if (verdict.kind == session_tools::RouteVerdict::Kind::Refuse) return fail(verdict.refusal);
            if (verdict.kind == session_tools::RouteVerdict::Kind::Direct && verdict.manager_id && tag)
                routes.send_cc(*me, *verdict.manager_id,
                               session_tools::tagged_body(*tag, text_member(a, "why").value_or(""),
                                                          fmt::format("(delegate) {}", *task)));
        }
    }

    const bool wants_goals = a.contains("goals") && a["goals"].is_array() && !manager;

    // Step 6: a peer with its own Brek takes the whole delegation.
    if (!relayed && peer) {
        const auto me = load(from);
        std::vector<int64_t> goal_ids;
        if (wants_goals) {
            auto p = caller_project_for_goals(a, caller);
            if (!p && s.project_for_path) p = s.project_for_path(*cwd);
            goal_ids = BREK_TRY(create_goals(s, a["goals"], p, from,
                                             "goals: cannot resolve the delegator's project — delegate without goals"));
        }
        json copy = a;
        if (!goal_ids.empty()) {
            copy.erase("goals");
            const auto here = s.fleet_name ? s.fleet_name() : std::nullopt;
            copy["task"] = *task + (s.goals_block ? s.goals_block(goal_ids, here) : std::string());
        }
        auto answer = s.delegate_on_peer ? s.delegate_on_peer(*peer, copy, me, manager)
                                         : Result<std::string>(fail(fmt::format("no fleet link to {}", *peer)));
        if (!answer) {
            drop_goals(s, goal_ids, from, "delegate spawn on the peer failed");
            return fail(answer.error().message);
        }
        if (!goal_ids.empty()) {
            std::optional<int64_t> remote_id;
            if (auto at = answer->find("(session_id "); at != std::string::npos) {
                int64_t n = 0;
                size_t i = at + 12;
                for (; i < answer->size() && (*answer)[i] >= '0' && (*answer)[i] <= '9'; ++i) n = n * 10 + ((*answer)[i] - '0');
                if (i > at + 12) remote_id = n;
            }
            if (remote_id && s.set_goal_owner_ref) {
                for (int64_t g : goal_ids) s.set_goal_owner_ref(g, fmt::format("relay:{}/{}", *peer, *remote_id));
            } else if (!remote_id) {
                log::warn(kComm, "delegate: {} answered without a session_id; goals {} have no owner", *peer,
                          goal_list(goal_ids));
            }
        }
        std::string suffix;
        if (manager && me && me->role == "manager" &&
            session_log::set_session_role(me->tmux_name, me->machine_id, "engineer"))
            suffix = " You are stood down here; the new Manager is told where you are.";
        return fmt::format(
            "{}\n(Started by {}'s Brek: the session_id above is {}'s, not this Mac's. Reach it with converse "
            "session:\"relay:{}/<that id>\", or its project's to_project_id.{})",
            *answer, *peer, *peer, *peer, suffix);
    }

    // Step 7: start it here.
    std::vector<int64_t> goal_ids;
    if (wants_goals) {
        std::optional<int64_t> p = s.project_for_path ? s.project_for_path(*cwd) : std::nullopt;
        if (!p) p = caller_project_for_goals(a, caller);
        goal_ids = BREK_TRY(create_goals(s, a["goals"], p, from,
                                         "goals: cannot resolve the project for this cwd — delegate without goals, or "
                                         "open the project once"));
    }
    const std::string goal_block =
        goal_ids.empty() || !s.goals_block ? std::string() : s.goals_block(goal_ids, std::nullopt);
    std::string hint_block;
    json hints = json::array();
    if (!manager && s.brief_hints) {
        std::optional<int64_t> p = s.project_for_path ? s.project_for_path(*cwd) : std::nullopt;
        if (!p) p = caller_project_for_goals(a, caller);
        if (p) {
            std::string search = *task;
            for (int64_t g : goal_ids)
                if (auto title = s.goal_title ? s.goal_title(g) : std::nullopt) search += "\n" + *title;
            std::tie(hint_block, hints) = s.brief_hints(*p, search);
        }
    }
    const std::string task_text = *task + goal_block + hint_block;
    BriefInput brief{project_name, task_text, machine, *session, manager, from, origin, project};
    const std::string composed = compose_brief(brief);

    auto started = session_tools::start_agent_session_impl(*session, *cwd, agent, machine, composed, provider, pacing);
    if (!started) {
        drop_goals(s, goal_ids, from, "delegate spawn failed");
        return fail(started.error().message);
    }

    std::optional<TmuxSessionRecord> row;
    if (auto r = session_log::find_session_by_name_and_machine(started->session, machine); r && *r) row = std::move(**r);
    if (!row)
        if (auto r = session_log::find_open_session_by_name_and_machine(started->session, machine); r && *r)
            row = std::move(**r);
    std::string id_text;
    if (row) {
        const int64_t id = row->id;
        id_text = fmt::format(" (session_id {})", id);
        if (s.set_goal_owner)
            for (int64_t g : goal_ids) s.set_goal_owner(g, id);
        if (s.watch_launch)
            if (auto m = session_tools::resolve_machine_id(machine))
                s.watch_launch(id, started->session, m->remote_opt());
        if (s.note_brief_shown && !hints.empty()) s.note_brief_shown(id, hints);
        if (auto named = session_log::set_session_name(id, *session, session_log::NameSource::Delegate); !named)
            log::warn(kComm, "delegate: could not name session {} \"{}\": {}", id, *session, named.error().message);
        // A Manager and a relayed session have no delegator on this computer.
        std::optional<int64_t> delegator;
        if (!relayed && !manager && from) delegator = session_log::reply_id(*from);
        if (auto set = session_log::set_delegated_by(id, delegator); !set)
            log::warn(kComm, "delegate: could not record delegator of {}: {}", id, set.error().message);
        if (project) {
            auto again = load(id);
            const auto previous = again ? again->project_id : std::nullopt;
            if (previous != project) {
                if (auto filed = session_log::set_session_project(id, *project); !filed)
                    log::warn(kComm, "delegate: could not file session {} under project {}: {}", id, *project,
                              filed.error().message);
                else
                    log::info(kComm, "delegate: session {} on {} filed under project {} (its delegator's), not {}", id,
                              machine, *project, previous ? std::to_string(*previous) : std::string("none"));
            }
        }
    }
    const std::string goals_note =
        goal_ids.empty() ? std::string()
                         : fmt::format(" Goals {} are in the ledger, owned by the new session; accept them with goals "
                                       "accept.",
                                       goal_list(goal_ids));

    std::string manager_text;
    if (manager) {
        (void)session_log::set_session_role(started->session, machine, "manager");
        std::vector<int64_t> stood_down;
        size_t told = 0;
        if (row) {
            stood_down = session_tools::make_sole_project_manager_ids(row->id);
            std::optional<manager_handover::RemotePredecessor> remote;
            if (relayed && origin->is_manager && origin->home)
                remote = manager_handover::RemotePredecessor{*origin->home, origin->from_session,
                                                              origin->home_id.value_or(0)};
            manager_handover::register_with_remote(row->id, stood_down, remote, project_name);
            if (auto journal_project = s.project_for_path ? s.project_for_path(*cwd) : std::nullopt) {
                std::optional<manager_handover::OldManager> old;
                if (!relayed)
                    if (auto me = load(from))
                        old = manager_handover::OldManager{me->id, fmt::format("{}:{}", me->tmux_name, me->machine_id)};
                const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                if (auto beat = manager_handover::record_beat(*journal_project, old, row->id,
                                                              session_tools::format_unix_minute(now) + " UTC", task_text);
                    !beat)
                    log::warn(kComm, "delegate: handover journal beat failed: {}", beat.error().message);
            }
            told = manager_roll_call(started->session, machine, row->id, started->session, project_name);
        }
        std::string closing;
        if (row && !stood_down.empty()) {
            std::string ids;
            for (size_t i = 0; i < stood_down.size(); ++i) ids += (i ? ", " : "") + std::to_string(stood_down[i]);
            closing = fmt::format(
                " Session(s) {} will be closed once the new Manager makes its first tool call; finish your turn and "
                "stop.",
                ids);
        }
        manager_text = fmt::format(" Tagged as MANAGER for '{}'; {} predecessor(s) stood down; {} peer(s) told to "
                                   "report to you.{}",
                                   project_name, stood_down.size(), told, closing);
    } else {
        (void)session_log::set_session_role(started->session, machine, "engineer");
        if (row)
            session_log::manager_watch::on_agent_started(row->id, from, false, agent, *task, goal_ids);
    }
    const std::string verdict = started->verdict ? fmt::format(", Apple LLM: {}", *started->verdict) : std::string();
    return fmt::format(
        "Session '{}'{} created with {} — task submitted whole ({} chars, read from a file). Launch check: the pane "
        "showed {} chars{}.{}{}",
        started->session, id_text, agent, text::to_utf32(*task).size(), started->captured_chars, verdict, manager_text,
        goals_note);
}

}  // namespace brek::delegation
