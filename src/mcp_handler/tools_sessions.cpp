// The agent session tools in the tool table: starting, resuming, finding,
// naming, messaging, interrupting, closing and controlling sessions, the
// fleet's load and projects, and the two answers for fleet peers. The work is
// done in session_tools; this file maps each call's context to the caller the
// tools act for and adds the catalogue entries of the tools whose entries no
// other group adds.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "session_tools/close.h"
#include "session_tools/control.h"
#include "session_tools/directory.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"
#include "session_tools/resume.h"
#include "session_tools/start.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;
using session_tools::Caller;

template <class F>
ToolHandler with_caller(F f) {
    return [f](const CallContext& call, const json& arguments) { return f(arguments, proven_caller(call)); };
}

template <class F>
ToolHandler plain(F f) {
    return [f](const CallContext&, const json& arguments) { return f(arguments); };
}

json agent_prop() {
    return with_enum(prop("string",
                          "Agent to run: claude (default), codex, openai (needs `provider`), vareri or agy. Any other "
                          "word is taken as the command to run."),
                     {"claude", "codex", "openai", "vareri", "agy"});
}

json start_agent_session() {
    json p = json::object();
    p["session"] = prop("string", "Name for the NEW session being created — not your own session. Required: nothing can infer it.");
    p["cwd"] = prop("string", "Working directory (project path) for the agent.");
    p["agent"] = agent_prop();
    p["provider"] = prop("string",
                         "OPTIONAL. For agent:'openai' only — the configured provider name backing the worker. Required "
                         "when agent='openai'.");
    p["machine_id"] = prop("string", "Target machine. Omit or 'host' for the Mac running Brek Terminal.");
    p["task"] = prop("string", "Optional initial prompt/task to submit immediately after launch.");
    return entry("start_agent_session",
                 "Create a fresh Claude Code or Codex tmux session and verify that the agent actually started by polling "
                 "pane output. Use this when you want a clean interactive agent session before sending work.",
                 std::move(p), Required::Listed, {"session", "cwd"});
}

json resume_session() {
    json p = json::object();
    p["session_id"] = prop("integer", "The session's stable DB row id (from search_sessions / the sidebar).");
    p["force"] = prop("boolean", "If the session exists but is a bare shell, kill+recreate it. Default true.");
    return entry("resume_session",
                 "Resume a previously-captured agent conversation by re-creating its tmux session running `claude "
                 "--resume <uuid>` / `codex resume <id>` — the same relaunch the sidebar does. Use to test resume or to "
                 "recover a session whose tmux server was wiped (e.g. after a reboot). Pass the DB row id (session_id). "
                 "If the session is already alive with an agent, it's reported untouched (never double-launched).",
                 std::move(p), Required::Listed, {"session_id"});
}

json close_session() {
    json p = json::object();
    p["session_id"] = prop("integer", "The target's stable DB row id from `search_sessions`.");
    p["user_yes"] = prop("boolean",
                         "Only after close_session refused and the user then said yes to closing this session in your "
                         "pane. Brek verifies the user's answer came after the refusal.");
    return entry(
        "close_session",
        "Close a terminal/agent session and remove it from the live Brek roster. This kills the target tmux session on "
        "its recorded machine, stops its pane subscribers, releases the voice channel if this session was holding it, "
        "and marks its exact DB row closed. Pass the stable `session_id` returned by `search_sessions`; names are not "
        "accepted because tmux names can be reused. Already-closed sessions are a safe no-op. Only a project's Manager "
        "closes that project's sessions: anyone else is REFUSED with ask <Manager> to close it and a ready converse "
        "line. Exception: when the user asked Brek (the top Manager) to close sessions, Brek passes user_yes:true and "
        "may close in any project; the user must have typed or spoken to Brek in the last 30 min, and a session that "
        "is mid-task is still refused. REFUSED, with the reasons, when the session is one the user is using: the user "
        "typed or spoke to it in the last 3 hours, it held the voice floor in the last 3 hours, it was started for the "
        "user's own request in the last 3 hours, it is mid-task (a turn or command running, output arriving), or it "
        "worked in the last 2 hours. Then ask the user; only after the user answers yes in your own pane, call again "
        "with user_yes:true. Brek checks that the user really typed or spoke to you after the refusal, so user_yes "
        "alone does nothing. An idle-session check must skip such sessions and ask the user about any session the user "
        "has touched.",
        std::move(p), Required::Listed, {"session_id"});
}

json machine_status() {
    json p = json::object();
    p["scope"] = with_enum(prop("string", "fleet (default): this Mac and every other Mac; here: this Mac only."),
                           {"fleet", "here"});
    return entry("machine_status",
                 "Reports this Mac's memory pressure, swap used of total, free disk and live agent count, with a level: "
                 "ok, warn (pressure warning, swap over 75%, or under 10 GB disk free) or critical (pressure critical, "
                 "or under 5 GB disk free). For the fleet, other_machines gives the same for every other Mac in the "
                 "fleet that runs Brek (asked live), and names the machines with no Brek of their own as unknown. Read "
                 "every 30 s; the user is notified when the level rises. Nothing is ever refused because of it.",
                 std::move(p), Required::Absent);
}

json search_projects() {
    json p = json::object();
    p["query"] = prop("string", "Text to look for in project names and paths.");
    p["machine_id"] = prop("string", "Only projects on this machine.");
    return entry("search_projects",
                 "Finds the known projects on all connected machines and returns project_name, project_path, and "
                 "machine_id. Call this before delegate to get a valid `cwd` (project_path): delegate rejects a cwd "
                 "that isn't a known project. Pair it with search_sessions, which maps projects to their live agent "
                 "sessions, to decide whether to message an existing agent or start a new one.",
                 std::move(p), Required::Absent);
}

json session_control() {
    json p = json::object();
    p["verb"] = prop("string", "What to do; see the verbs above.");
    p["name"] = prop("string", "A session the way a person would say it (its alias, tmux name or title), a project, a page or a key.");
    p["session_id"] = prop("integer", "The session by its id from search_sessions, instead of `name`.");
    p["path"] = prop("string", "show_preview, files_go, files_preview: the file or folder.");
    p["url"] = prop("string", "show_preview: the page.");
    p["agent"] = prop("string", "new_session: claude, codex or mlx; none for a plain terminal.");
    p["text"] = prop("string", "palette: the text typed into the command bar.");
    p["confirm_token"] = prop("string", "close: the token the first call answered.");
    p["key"] = prop("string", "key: the key to press (escape).");
    p["w"] = prop("number", "window_size: width in points.");
    p["h"] = prop("number", "window_size: height in points.");
    return entry(
        "session_control",
        "Control the terminal window itself: what is on screen, which session has focus, starting and stopping "
        "sessions. The same functions a click or a keyboard shortcut runs, so the result is identical whichever way it "
        "is called.\n\nNAME A SESSION THE WAY A PERSON WOULD SAY IT — the short alias shown on its Overview card (\"voice "
        "lag\", \"mcp server\", \"ane prefill\"). Its tmux name or its full title also work; matching ignores case, "
        "hyphens and one typo. \"<name> in <project>\" narrows it. A session may also be given by `session_id` (from "
        "search_sessions) instead of `name`. Call verb='list' to see every nameable session. The reply refuses rather "
        "than guesses: {code:'ambiguous', candidates:[...]} when a name fits more than one session, {code:'not_found'} "
        "when nothing has that id or name, {code:'closed', tmux_name} when the id belongs to a closed session, "
        "{code:'missing'} when neither was given — and nothing happens in any of those cases. A success on a session "
        "names it in `resolved`:{session_id, tmux_name, project}.\n\nVerbs: overview · open · switch · next_waiting · "
        "back · new_session · close · interrupt · talk_to / stop_talking · show_preview / hide_preview · list · "
        "promote_manager (the user is asked to confirm; nothing changes until they say yes) · show_sidebar / "
        "hide_sidebar / toggle_sidebar.\n\nDASHBOARD (every page and button, e.g. to record a demo): state · "
        "show_window · show_project · project_sessions · project_files / project_journal · files_go / files_preview "
        "(on the Files page) · new_session · expand_project / collapse_project / collapse_all · roster · settings · "
        "add_project · palette · palette_list · palette_run · palette_close.\n\nTHE REST OF THE APP (each runs the same "
        "function as its click or key): show_window with name = apps · home · key · close_popup · window_size.\n\nEvery "
        "reply carries a one-line `summary` written to be read out loud.",
        std::move(p), Required::Listed, {"verb"});
}

}  // namespace

void add_session_tools(ToolTable& table) {
    table.entry(7, start_agent_session);
    table.entry(8, resume_session);
    table.entry(9, close_session);
    table.entry(13, machine_status);
    table.entry(17, search_projects);
    table.entry(32, session_control);

    table.handler({"brek_converse", "converse"}, with_caller(session_tools::tool_converse));
    table.handler({"brek_start_agent_session", "start_agent_session"},
                  [](const CallContext& call, const json& arguments) -> Result<std::string> {
                      return session_tools::tool_start_agent_session(arguments, proven_caller(call));
                  });
    table.handler({"brek_resume_session", "resume_session"}, with_caller(session_tools::tool_resume_session));
    table.handler({"brek_search_sessions", "search_sessions"}, plain(session_tools::tool_search_sessions));
    table.handler({"brek_close_session", "close_session"}, with_caller(session_tools::close_session_by_id));
    table.handler({"brek_interrupt_session", "interrupt_session"}, with_caller(session_tools::tool_interrupt_session));
    table.handler({"brek_session_control", "session_control", "brek_control", "control"},
                  with_caller(session_tools::tool_session_control));
    table.handler({"brek_session_name", "session_name"}, with_caller(session_tools::tool_session_name));
    table.handler({"brek_search_projects", "search_projects"}, plain(session_tools::tool_search_projects));
    table.handler({"brek_machine_status", "machine_status"}, plain(session_tools::tool_machine_status));
    table.handler({"relay_target"}, with_caller(session_tools::tool_relay_target));
    table.handler({"transcript_page"}, with_caller(session_tools::tool_transcript_page));
}

}  // namespace brek::mcp_handler
