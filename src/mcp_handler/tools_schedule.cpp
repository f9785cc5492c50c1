// Scheduled reminders: schedule. The caller is the session the tool server
// proved. A script an agent attaches never runs unseen: the task is stored
// held and paused, and the user is asked through the decisions path; their
// approval releases it, their refusal removes the task. A caller on another
// machine cannot attach a script at all. Pause, resume and remove act on the
// caller's own tasks, its project's for a Manager, any for the top Manager.

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "mcp_handler/context.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "scheduler/tasks.h"
#include "scheduler/times.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"

#include <fmt/format.h>

#include <ctime>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;
using scheduler::Scheduled;

constexpr const char* kLog = "brek_core::mcp_handler";
constexpr std::string_view kScriptAsk = "schedule-script-";

std::optional<std::string> text_arg(const json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Local year-month-day hour:minute.
std::string local_time(double at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string local_time_or_dash(const std::optional<double>& at) {
    return at ? local_time(*at) : "-";
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct Target {
    std::string kind;
    std::optional<int64_t> session_id;
    std::optional<std::string> project;
};

Result<Target> resolve_target(const json& arguments, std::optional<int64_t> caller) {
    const auto session_id = optional_id(arguments, "session_id");
    std::optional<std::string> project = text_arg(arguments, "project");
    if (project) {
        project = text::trim(*project);
        if (project->empty()) project.reset();
    }
    std::string target;
    if (auto t = text_arg(arguments, "target"))
        target = *t;
    else
        target = session_id ? "session" : project ? "project" : "self";

    auto session_row = [](int64_t id) -> std::optional<session_log::TmuxSessionRecord> {
        auto row = session_log::load_session(id);
        if (!row || !*row) return std::nullopt;
        return **row;
    };
    if (target == "self") {
        if (!caller) return fail("target self needs your from_session_id");
        auto row = session_row(*caller);
        if (!row) return fail(fmt::format("no session {}", *caller));
        return Target{"session", *caller, row->project_path};
    }
    if (target == "session") {
        if (!session_id) return fail("target session needs 'session_id' from search_sessions");
        auto row = session_row(*session_id);
        if (!row) return fail(fmt::format("no session {}; pass a session_id from search_sessions", *session_id));
        return Target{"session", *session_id, row->project_path};
    }
    if (target == "manager") return Target{"manager", std::nullopt, scheduler::manager_path()};
    if (target == "project") {
        if (!project) return fail("target project needs 'project' from search_projects");
        auto rows = session_log::search_projects(std::nullopt, std::string("local"));
        if (!rows) return fail(rows.error().message);
        for (const auto& r : *rows)
            if (r.path == *project || (r.name && ascii_iequal(*r.name, *project)))
                return Target{"project", std::nullopt, r.path};
        return fail(fmt::format("no project '{}'; pass a project_path from search_projects", *project));
    }
    return fail(fmt::format("unknown target '{}': use self, manager, session or project", target));
}

// The user's answer to a held script: approval releases the task as the user
// would in Settings, refusal removes it; the asking session hears which.
void on_script_answer(const decisions::Decision& asked, const std::string& answer) {
    const auto id = parse_decimal(std::string_view(asked.id).substr(kScriptAsk.size()), false);
    if (!id) return;
    std::string told;
    {
        auto rw = session_log::shared_rw();
        if (!rw) {
            log::warn(kLog, "schedule: script answer for #{} not applied: {}", *id, rw.error().message);
            return;
        }
        auto& conn = rw->conn();
        if (answer == "approve") {
            auto done = scheduler::set_paused_into(conn, *id, false, scheduler::now_s(), scheduler::Changer::user());
            if (!done) {
                log::warn(kLog, "schedule: releasing #{} failed: {}", *id, done.error().message);
                return;
            }
            told = fmt::format("The user approved the script of scheduled task #{}; it runs from the task's next time.",
                               *id);
        } else {
            auto done = scheduler::remove_into(conn, *id);
            if (!done) {
                log::warn(kLog, "schedule: removing #{} failed: {}", *id, done.error().message);
                return;
            }
            told = fmt::format(
                "The user declined the script of scheduled task #{}; the task was removed. Add it again "
                "without a script if the reminder alone helps.",
                *id);
        }
    }
    decisions::resume_from_phone(asked.session_id, asked.name, told);
}

void ask_for_script(const Scheduled& task, std::optional<int64_t> caller) {
    decisions::set_answer_handler(std::string(kScriptAsk), on_script_answer);
    decisions::Decision d;
    d.id = fmt::format("{}{}", kScriptAsk, task.id);
    d.session_id = caller;
    d.name = "An agent";
    if (caller)
        if (auto row = session_log::load_session(*caller); row && *row) {
            d.name = (*row)->tmux_name;
            d.project = (*row)->project_name.value_or("");
        }
    d.question = fmt::format("Run this script before each reminder of scheduled task #{} (\"{}\"): `{}`?", task.id,
                             task.task, text::trim(task.script.value_or("")));
    d.reason = "schedule";
    d.kind = "yes_no";
    d.at_ms = decisions::now_ms();
    decisions::open_decision(d);
    decisions::push_opened(d);  // to the phone too, where the user allows question alerts
}

Result<std::string> add(const json& arguments, const session_tools::Caller& caller, double now) {
    auto task = text_arg(arguments, "task");
    if (!task || text::trim(*task).empty()) return fail("missing 'task'");
    auto when = text_arg(arguments, "when");
    if (!when || text::trim(*when).empty()) return fail("missing 'when'");
    const std::string task_text = text::trim(*task);
    const std::string when_text = text::trim(*when);
    auto parsed = scheduler::parse_when(when_text, now);
    if (!parsed) return fail(parsed.error().message);
    std::optional<std::string> script = text_arg(arguments, "script");
    if (script) {
        script = text::trim(*script);
        if (script->empty()) script.reset();
    }
    if (script && caller.relayed())
        return fail(
            fmt::format("a schedule script cannot come from a caller on '{}': scripts run on this Mac only "
                        "with the user's consent, asked by an agent here. Leave out 'script'.",
                        *caller.origin_machine));
    const Target target = BREK_TRY(resolve_target(arguments, caller.session_id));

    scheduler::NewScheduled n;
    n.task = task_text;
    n.when_text = when_text;
    n.repeat = parsed->repeat;
    n.target_kind = target.kind;
    n.target_session_id = target.session_id;
    n.target_project = target.project;
    n.created_by = caller.session_id;
    n.next_run = parsed->first_run;
    n.script = script;
    // An agent is never the user: its script waits for the user's consent.
    n.requested_by = scheduler::Changer::session(caller.session_id.value_or(0));
    std::optional<Scheduled> stored;
    {
        auto rw = session_log::shared_rw();
        if (!rw) return fail(rw.error().message);
        auto id = scheduler::add_into(rw->conn(), n);
        if (!id) return fail(id.error().message);
        auto got = scheduler::get_into(rw->conn(), *id);
        if (!got) return fail(got.error().message);
        stored = std::move(*got);
    }
    if (!stored) return fail("the new scheduled task could not be read back");
    std::string answer = fmt::format("Scheduled #{}: {} — first run {} — to {}", stored->id,
                                     scheduler::Repeat::load(stored->repeat).label(), local_time(parsed->first_run),
                                     scheduler::target_label(*stored));
    if (script) answer += fmt::format(", after running `{}`", *script);
    answer += ".";
    if (stored->script_held) {
        ask_for_script(*stored, caller.session_id);
        answer += " The user is asked to confirm the script; until they do, the task waits, paused.";
    }
    return answer;
}

std::string list_entry(const Scheduled& t) {
    const char* state = !t.active ? "done" : t.paused ? "paused" : "active";
    std::string out =
        fmt::format("#{} [{}] {} · next {} · to {} · last {} {}\n    {}", t.id, state,
                    scheduler::Repeat::load(t.repeat).label(), local_time_or_dash(t.next_run),
                    scheduler::target_label(t), local_time_or_dash(t.last_run), t.last_result.value_or(""), t.task);
    if (t.has_script()) out += "\n    script: " + *t.script;
    return out;
}

Result<std::string> list(double now) {
    std::vector<Scheduled> tasks;
    {
        auto rw = session_log::shared_rw();
        if (!rw) return fail(rw.error().message);
        auto got = scheduler::list_into(rw->conn(), now - 86400);
        if (!got) return fail(got.error().message);
        tasks = std::move(*got);
    }
    if (tasks.empty()) return std::string("(no scheduled tasks)");
    std::string out;
    for (const auto& t : tasks) {
        if (!out.empty()) out += "\n";
        out += list_entry(t);
    }
    return out;
}

// Pause, resume and remove: only on a task the caller may change.
Result<std::string> change(const std::string& action, const json& arguments, const session_tools::Caller& caller,
                           double now) {
    const auto id = optional_id(arguments, "id");
    if (!id) return fail("missing 'id'");
    // A caller the tool server did not prove, or one relayed from another
    // machine, is no session here and owns no task.
    const scheduler::Changer by = scheduler::Changer::session(caller.session_id.value_or(0));
    const bool top = caller.session_id && session_log::is_manager_above_all(*caller.session_id);
    auto rw = session_log::shared_rw();
    if (!rw) return fail(rw.error().message);
    auto& conn = rw->conn();
    auto task = scheduler::get_into(conn, *id);
    if (!task) return fail(task.error().message);
    if (*task && (*task)->active && !top) {
        auto may = scheduler::may_change(conn, **task, by);
        if (!may) return fail(may.error().message);
        if (!*may)
            return fail(
                fmt::format("scheduled task #{} is not yours to {}: only its creator, its project's Manager, "
                            "the top Manager or the user can.",
                            *id, action));
    }
    if (action == "remove") {
        auto removed = scheduler::remove_into(conn, *id);
        if (!removed) return fail(removed.error().message);
        return *removed ? fmt::format("Removed scheduled task #{}.", *id)
                        : fmt::format("no active scheduled task #{}", *id);
    }
    const bool pause = action == "pause";
    if (!pause && *task && (*task)->active && (*task)->script_held)
        return fail(
            fmt::format("scheduled task #{} waits for the user to confirm its script; only the user can resume "
                        "it.",
                        *id));
    auto changed = scheduler::set_paused_into(conn, *id, pause, now, by);
    if (!changed) return fail(changed.error().message);
    if (!*changed) return fmt::format("no active scheduled task #{} to {} (see list)", *id, action);
    return fmt::format("{} scheduled task #{}.", pause ? "Paused" : "Resumed", *id);
}

Result<std::string> tool_schedule(const CallContext& call, const json& arguments) {
    std::string action = "list";
    if (auto a = text_arg(arguments, "action")) action = *a;
    const double now = scheduler::now_s();
    const auto caller = proven_caller(call);
    if (action == "add") return add(arguments, caller, now);
    if (action == "list") return list(now);
    if (action == "pause" || action == "resume" || action == "remove") return change(action, arguments, caller, now);
    return fail(fmt::format("unknown action '{}': use add, list, pause, resume or remove", action));
}

}  // namespace

void add_schedule_tools(ToolTable& table) {
    table.handler({"brek_schedule", "schedule"}, tool_schedule);
}

}  // namespace brek::mcp_handler
