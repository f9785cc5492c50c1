// The catalogue entries of the tools that start, relaunch, rest and close
// agent sessions and drive the window: delegate, start_agent_session,
// resume_session, close_session, rest_agents and session_control. Their
// handlers join the table from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;

constexpr const char* kNewSessionName =
    "Name for the NEW session being created — not your own session. Required: nothing can infer it.";
constexpr const char* kProjectCwd = "Working directory (project path) for the agent.";

// The same enum and words for delegate and start_agent_session.
json agent_kind() {
    return with_enum(
        prop("string",
             "Agent type. Default: claude. 'openai' spawns the OpenAI-compatible harness worker (brek-agent) backed by "
             "`provider`. 'vareri' spawns Nous Research's Vareri Agent wired to Brek's MCP hub (local-only; needs the "
             "vareri shim + an OpenRouter key). 'agy' spawns Google's Antigravity CLI (Gemini models) under the user's "
             "own agy sign-in, with Brek's tools from ~/.gemini/config/mcp_config.json."),
        {"claude", "codex", "openai", "vareri", "agy"});
}

json delegate() {
    json goal = json::object();
    goal["type"] = "object";
    json goal_props = json::object();
    goal_props["title"] = prop("string", "One line: the goal.");
    goal_props["done_when"] = prop("string", "The check that proves it done.");
    goal_props["depends_on"] = array_of("integer", "Goal ids whose acceptance this goal needs.");
    goal_props["limits"] = prop("string", "Budget, time box, files not to touch.");
    goal_props["report_every_min"] =
        prop("integer", "Minutes without a report before the goal counts as stale. Default 60.");
    goal_props["tags"] = array_of("string",
                              "Short lowercase words (a-z, 0-9, -; up to 24 chars, at most 8), e.g. [\"voice\",\"ui\"]. "
                              "Stored trimmed, lowercased and deduped; other words are dropped.");
    goal["properties"] = std::move(goal_props);
    goal["required"] = json::array({"title", "done_when"});

    json p = json::object();
    p["session"] = prop("string", kNewSessionName);
    p["task"] = prop("string", "The task/prompt to give the agent.");
    p["cwd"] = prop("string", kProjectCwd);
    p["direct"] = with_enum(prop("string",
                                 "for Brek only: delegating into a project that has its own live Manager is the "
                                 "Manager's job and is refused unless tagged (quick = a one-off under 30 min, "
                                 "user_named = the user asked for it, emergency). The Manager gets a copy of the task."),
                            {"quick", "user_named", "emergency"});
    p["why"] = prop("string", "With `direct`: one line on why Brek delegates here itself.");
    p["agent"] = agent_kind();
    p["provider"] = prop("string",
                         "OPTIONAL. For agent:'openai' only — the configured provider name (see `brek-agent provider "
                         "list` / ~/.brek/providers.json) whose endpoint+model backs the worker. Required when "
                         "agent='openai'.");
    p["machine_id"] = prop("string",
                           "Target machine ID from config.json. OPTIONAL — omit to spawn on YOUR OWN machine (the one "
                           "you're running on); that's almost always what you want, and `cwd` must exist on the target "
                           "machine. Pass 'host' for the Mac running Brek Terminal, or another machine's id (e.g. "
                           "'macbookpro') to target it explicitly. Note: 'host' is the daemon Mac, NOT necessarily "
                           "where you are — so prefer omitting it.");
    p["role"] = with_enum(prop("string",
                               "Optional; defaults to engineer. Use manager only for project Manager succession. If "
                               "the project already has a Manager, only that session may appoint a successor; pass "
                               "its id as from_session_id and include the project handover state in task."),
                          {"engineer", "manager"});
    p["from_session_id"] = prop("integer",
                                "YOUR session_id. Optional — auto-filled from $BREK_SESSION_ID. Used to authorize a "
                                "manager succession (role:'manager') when the project already has a Manager.");
    p["goals"] = prop("array",
                      "The numbered goals of this task, as ledger rows. Each becomes a goal id (G-<n>) owned by the "
                      "new session and printed into its brief; the engineer reports against those ids and you accept "
                      "them with `goals accept`. Use for every engineer brief.");
    p["goals"]["items"] = std::move(goal);
    return entry(
        "delegate",
        "Spawn a new AI agent (Claude Code or Codex) with a task. Creates a session and launches the agent. You'll be "
        "notified when the agent starts.\n\n"
        "BEFORE delegating: (1) call search_sessions to check no suitable agent already exists for this work (avoid "
        "duplicates); (2) call search_projects and pass one of its `project_path` values as `cwd` — a guessed path is "
        "rejected. The response includes the new agent's `session_id` — that's its stable address; use it as "
        "converse's `to_session_id` to follow up (don't rely on the name).\n\n"
        "KEEP THE TASK PROMPT SHORT (a paragraph or two, ideally under ~1KB). Long task text pasted into the new "
        "agent's input often fails to submit cleanly. For larger briefs: write the full spec to a file in the target "
        "cwd (e.g. cwd/.brek-brief-<slug>.md) yourself first, then pass a short task like 'Read "
        ".brek-brief-<slug>.md and execute it.' The agent will open the file on its first turn.",
        std::move(p), Required::Listed, {"session", "task", "cwd"});
}

json start_agent_session() {
    json p = json::object();
    p["session"] = prop("string", kNewSessionName);
    p["cwd"] = prop("string", kProjectCwd);
    p["agent"] = agent_kind();
    p["provider"] = prop("string",
                         "OPTIONAL. For agent:'openai' only — the configured provider name backing the worker. "
                         "Required when agent='openai'.");
    p["machine_id"] = prop("string", "Target machine. Omit or 'host' for the Mac running Brek Terminal.");
    p["task"] = prop("string", "Optional initial prompt/task to submit immediately after launch.");
    return entry("start_agent_session",
                 "Create a fresh Claude Code or Codex tmux session and verify that the agent actually started by "
                 "polling pane output. Use this when you want a clean interactive agent session before sending work.",
                 std::move(p), Required::Listed, {"session", "cwd"});
}

json resume_session() {
    json p = json::object();
    p["session_id"] = prop("integer", "The session's stable DB row id (from search_sessions / the sidebar).");
    p["force"] = prop("boolean", "If the session exists but is a bare shell, kill+recreate it. Default true.");
    return entry("resume_session",
                 "Resume a previously-captured agent conversation by re-creating its tmux session running `claude "
                 "--resume <uuid>` / `codex resume <id>` — the same relaunch the sidebar does. Use to test resume or to "
                 "recover a session whose tmux server was wiped (e.g. after a reboot). Pass the DB row id "
                 "(session_id). If the session is already alive with an agent, it's reported untouched (never "
                 "double-launched).",
                 std::move(p), Required::Listed, {"session_id"});
}

json close_session() {
    json p = json::object();
    p["session_id"] = prop("integer", "The target's stable DB row id from `search_sessions`.");
    p["user_yes"] = prop("boolean",
                         "Only after close_session refused and the user then said yes to closing this session in your "
                         "pane. Brek verifies the user's answer came after the refusal.");
    p["from_session_id"] = prop("integer",
                                "YOUR session_id. Optional: auto-filled from $BREK_SESSION_ID. The project-Manager rule "
                                "checks it.");
    return entry(
        "close_session",
        "Close a terminal/agent session and remove it from the live Brek roster. This kills the target tmux session on "
        "its recorded machine, stops its pane subscribers, releases the voice channel if this session was holding it, "
        "and marks its exact DB row closed. Pass the stable `session_id` returned by `search_sessions`; names are not "
        "accepted because tmux names can be reused. Already-closed sessions are a safe no-op.\n\n"
        "Only a project's Manager closes that project's sessions: anyone else is REFUSED with \"ask <Manager> to close "
        "it\" and a ready converse line. Exception: when the user asked Brek (the top Manager) to close sessions, Brek "
        "passes user_yes:true and may close in any project; the user must have typed or spoken to Brek in the last 30 "
        "min, and a session that is mid-task is still refused.\n\n"
        "REFUSED, with the reasons, when the session is one the user is using: the user typed or spoke to it in the "
        "last 3 hours, it held the voice floor in the last 3 hours, it was started for the user's own request in the "
        "last 3 hours, it is mid-task (a turn or command running, output arriving), or it worked in the last 2 hours. "
        "Then ask the user; only after the user answers yes in your own pane, call again with user_yes:true. Brek "
        "checks that the user really typed or spoke to you after the refusal, so user_yes alone does nothing. An "
        "idle-session check must skip such sessions and ask the user about any session the user has touched.",
        std::move(p), Required::Listed, {"session_id"});
}

json rest_agents() {
    json p = json::object();
    p["action"] = with_enum(json{{"type", "string"}}, {"idle", "memory", "status", "rest", "wake"});
    p["protect_ids"] = array_of("integer", "Session ids never to rest (the one on screen, the voice floor holder).");
    p["max"] = prop("integer", "memory: at most this many (default 3).");
    p["session_id"] = prop("integer", "rest / wake: the session.");
    p["home"] = prop("string", "rest (required) / wake: the `home` of the session's status row: the Brek whose ids it uses.");
    p["scope"] = with_enum(prop("string",
                                "status: fleet (default) lists every machine's agents; here lists only what this Brek "
                                "owns (what a peer Brek is asked)."),
                           {"fleet", "here"});
    return entry(
        "rest_agents",
        "Rest idle agents: end the claude/codex process of a local agent that is not working, so it uses no memory and "
        "no tokens, and keep it resumable (it wakes on open, connect, or a message). The app calls this; agents use "
        "`status` to see why each agent is kept.\n\n"
        "Actions: `idle` rests every agent idle 2 hours; `memory` rests up to `max` agents, longest idle first (memory "
        "critical); `status` lists each open agent on every machine with its verdict, each row labelled with `machine` "
        "and `home` (the Brek that owns it; rows from another Brek carry that Brek's session id and a relay "
        "`address`), and `machines` says which Breks answered; `rest` rests one session now (`session_id` and `home`, "
        "both from its status row: ids are per Brek and repeat across machines, so `home` is required), with the same "
        "guards; `wake` resumes one resting session. For `rest` and `wake` on a row another Brek owns, that Brek acts "
        "on it.\n\n"
        "Never rests a session mid-turn, running a command, working in the last 2 minutes, or listed in `protect_ids`.",
        std::move(p), Required::Listed, {"action"});
}

json session_control() {
    json p = json::object();
    p["verb"] = with_enum(prop("string", "What to do."),
                          {"overview",         "open",           "switch",          "next_waiting",  "back",
                           "new_session",      "close",          "interrupt",       "talk_to",       "stop_talking",
                           "show_preview",     "hide_preview",   "list",            "show_window",   "show_project",
                           "project_sessions", "project_files",  "project_journal", "expand_project", "collapse_project",
                           "collapse_all",     "roster",         "settings",        "add_project",   "palette",
                           "palette_run",      "palette_close",  "state",           "files_go",      "files_preview",
                           "promote_manager",  "show_sidebar",   "hide_sidebar",    "toggle_sidebar", "home",
                           "key",              "close_popup",    "window_size",     "palette_list"});
    p["name"] = prop("string",
                     "The session or project, said the way a person says it. Required for open, switch, close, "
                     "interrupt, talk_to, promote_manager and new_session unless `session_id` is given. close, "
                     "interrupt and promote_manager take an exact name only (alias, tmux name or full title in full).");
    p["session_id"] = prop("integer",
                           "The session's id (from search_sessions), instead of `name`. Works for open, switch, close, "
                           "interrupt, talk_to and promote_manager. A guessed id is refused (not_found / closed), never "
                           "re-resolved. close still needs the confirm token.");
    p["path"] = prop("string",
                     "File to show (verb='show_preview'): beside the focused session's terminal, or on the preview page "
                     "from the Overview. files_go takes a folder and files_preview a file here, on the Files page.");
    p["url"] = prop("string", "Page to show in Brek's browser, Chrome (verb='show_preview'). Use this or 'path', not both.");
    p["confirm_token"] = prop("string",
                              "The token from a prior close or promote_manager reply, passed back to go ahead "
                              "(verb='close' or 'promote_manager').");
    p["agent"] = prop("string", "The agent to start (verb='new_session'): claude, codex or mlx. Leave out for a plain terminal.");
    p["text"] = prop("string", "What to type into the command bar (verb='palette').");
    p["key"] = prop("string", "The key to press (verb='key'): escape. The same as name.");
    p["w"] = prop("number", "Window width in points (verb='window_size').");
    p["h"] = prop("number", "Window height in points (verb='window_size').");
    return entry(
        "session_control",
        "Control the terminal window itself: what is on screen, which session has focus, starting and stopping "
        "sessions. The same functions a click or a keyboard shortcut runs, so the result is identical whichever way it "
        "is called.\n\n"
        "NAME A SESSION THE WAY A PERSON WOULD SAY IT — the short alias shown on its Overview card (\"voice lag\", "
        "\"mcp server\", \"ane prefill\"). Its tmux name or its full title also work; matching ignores case, hyphens "
        "and one typo. Write \"<name> in <project>\" to narrow it. A session may also be given by `session_id` (from "
        "search_sessions) instead of `name`. Call verb='list' to see every nameable session. The reply refuses rather "
        "than guesses: {code:'ambiguous', candidates:[...]} when a name fits more than one session, {code:'not_found'} "
        "when nothing has that id or name, {code:'closed', tmux_name} when the id belongs to a closed session, "
        "{code:'missing'} when neither was given — and nothing happens in any of those cases. A success on a session "
        "names it in `resolved`:{session_id, tmux_name, project}.\n\n"
        "Verbs: overview (show the Overview grid) · open (leave Overview, that session full screen) · switch (move "
        "focus, or the live tile in Overview, staying in the current mode; also takes a project name) · next_waiting "
        "(focus whatever most wants a human) · back (previous focus) · new_session (start one in a project) · close "
        "(end a session — DESTRUCTIVE: a bare call returns {code:'needs_confirmation', confirm_token}; call close again "
        "with that token to go ahead) · interrupt (send Escape to one named session, stopping a running agent) · "
        "talk_to / stop_talking (hand the voice floor to a session, or release it) · show_preview / hide_preview (a "
        "file beside the focused session's terminal, or on the preview page from the Overview; a URL opens in Brek's "
        "browser, Chrome) · list · promote_manager (make a session its project's sole Manager, exactly as the "
        "sidebar's \"Make Manager\": any other Manager of the project becomes an engineer, the new one gets its role "
        "briefing, and the project's agents are told to report to it. Exact name or session_id only. Only the "
        "project's current Manager or the Manager above all projects may call it; a bare call returns "
        "{code:'needs_confirmation', confirm_token}; call again with that token to go ahead) · show_sidebar / "
        "hide_sidebar / toggle_sidebar (the session list on the left, the same as Control-Command-S; works in the chat "
        "view too).\n\n"
        "DASHBOARD (every page and button, e.g. to record a demo): state (what is on screen: mode, page, project page, "
        "the numbered projects, whether the sidebar is shown — call it after each step) · show_window (name = agents | "
        "journal | documents | projects | messages | today) · show_project (a project's own page; name or its number "
        "on the Projects page) · project_sessions (say one project's sessions) · project_files / project_journal "
        "(that project's Files page, Finder's icon view) · files_go (path = a folder, relative to the one shown or "
        "absolute, on the Files page) · files_preview (path = a file, on the Files page) · new_session (name = "
        "project, agent = claude | codex | mlx) · expand_project / collapse_project / collapse_all (project rows on "
        "the Agents page) · roster (read out who is working) · settings (name = a page: general | voice | shortcuts | "
        "this mac | agents | helpers | scheduled tasks | projects | meetings | notes | phone | machines | connections "
        "| passwords; leave out for Settings as it opens) · add_project (the project picker) · palette (open the "
        "command bar with `text` typed in) · palette_list (read back what the command bar has typed and the rows it "
        "lists, the selected one marked) · palette_run (press Return on it) · palette_close.\n\n"
        "THE REST OF THE APP (each runs the same function as its click or key): show_window with name = apps (the "
        "Apps page, the sidebar's Apps tile) · home (the sidebar's bottom Home button) · key (name or key = escape: "
        "what Escape closes first, the topmost Brek pop-up or a chat's search bar or sheet; with nothing open it does "
        "nothing and says {code:'nothing_open'}, so it never reaches a terminal) · close_popup (the same as key "
        "escape) · window_size (w, h in points; the top-left corner stays, kept on the screen and above the minimum; "
        "the reply gives the size it got). state also says settings_page, apps_page, popups_open and window_size.\n\n"
        "Every reply carries a one-line `summary` written to be read out loud.",
        std::move(p), Required::Listed, {"verb"});
}

}  // namespace

void add_lifecycle_tools(ToolTable& table) {
    table.entry(6, delegate);
    table.entry(7, start_agent_session);
    table.entry(8, resume_session);
    table.entry(9, close_session);
    table.entry(10, rest_agents);
    table.entry(32, session_control);
}

}  // namespace brek::mcp_handler
