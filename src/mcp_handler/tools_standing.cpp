// The catalogue entries of what the user keeps standing for the agents: the
// user's rules, scheduled reminders with their scripts, the polled mail
// inboxes and the saved passwords. Their handlers join the table from the
// files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;


// A property any JSON value may fill: a description and no type.
json any_value(const char* description) { return json{{"description", description}}; }

json house_rule() {
    json p = json::object();
    p["action"] = with_enum(prop("string",
                                 "What to do. Default: list. 'search' finds rules by meaning (`query`); 'get' reads one "
                                 "rule by `id` (e.g. from a 'Related rule: … (rule #id, scope)' hint)."),
                            {"add", "update", "list", "remove", "search", "get"});
    p["query"] = prop("string", "For 'search': what you are about to do or ask, in plain words.");
    p["top_k"] = prop("integer", "For 'search': most rules to return (default 5).");
    p["text"] = prop("string", "For 'add' (required) and 'update': the rule, as the agent should follow it.");
    p["scope"] = with_enum(prop("string",
                                "For 'add' and 'update': where the rule applies. Default for 'add': 'system', or the "
                                "scope implied by `project`/`agent`/`machine`. Omit on 'update' to keep the scope."),
                           {"system", "project", "agent", "machine"});
    p["project"] = prop("string", "For scope 'project': the project NAME. Omit for your own project.");
    p["agent"] = any_value("For scope 'agent': the session id or alias. Omit for yourself.");
    p["machine"] = prop("string",
                        "For scope 'machine': the machine id or name ('local' = this Mac). Omit for the Mac you run "
                        "on.");
    p["triggers"] = any_value(
        "For 'add': optional words or phrases (a comma-separated string or an array) that also resurface the rule as "
        "a reminder on a matching turn.");
    p["examples"] = any_value(
        "For 'add': optional 3-6 realistic full-sentence first-person utterances of the situation this rule guards "
        "against, as an array of strings. See the tool description.");
    p["id"] = prop("integer", "For 'update', 'remove' and 'get': the rule id from 'list' or 'search'.");
    p["from_session_id"] = prop("integer",
                                "YOUR session_id — auto-filled from $BREK_SESSION_ID. Used for "
                                "'agent'/'project'/'machine' defaults.");
    p["from_machine"] = prop("string", "Your machine id. Default 'local'.");
    return entry(
        "house_rule",
        "The user's rules: standing instructions every agent in scope follows. Call it when the user says \"add this "
        "to the rules\", \"from now on…\", \"always…\", \"never…\" or \"remember to…\". Then say in your reply what "
        "you saved and which scope you picked. Also callable as `rule`.\n\n"
        "Pick the scope from the user's words: 'system' (default): every agent, every project — always and never "
        "rules about how all work is done. 'project': agents in one project (\"in brek-terminal, …\"). Pass "
        "`project`, or omit it for your own project. 'agent': one session (\"you…\", \"this session…\"). Pass `agent` "
        "(session id or alias), or omit it for yourself. 'machine': every agent on one Mac (\"on the Air…\"). Pass "
        "`machine`, or omit it for this Mac.\n\n"
        "Every NEW session gets the rules in its scope in its brief, under \"Your rules\". RUNNING sessions get a newly "
        "added or updated rule as a one-line notice on their next turn. Rules are also written, grouped by scope, to "
        "~/.brek/user/rules.md. They are on by default; ~/.brek/house_rules.off turns them all off.\n\n"
        "'add': create a rule. Pass `text`, `scope` (+ `project`/`agent`/`machine`), optional `triggers` and "
        "`examples`.\n"
        "'update': change a rule by `id`: new `text`, and/or a new `scope` (+ `project`/`agent`/`machine`). Use it "
        "when the user says the scope or wording is wrong.\n"
        "'list': all rules with id, scope and triggers.\n"
        "'remove': delete a rule by `id`.\n\n"
        "`triggers` (optional): words/phrases (comma-separated string or array) that ALSO bring the rule back as a "
        "reminder when an incoming turn contains them. `examples` (optional, for guardrails): 3-6 short, realistic, "
        "FULL-SENTENCE first-person utterances depicting the situation the rule guards against (for 'store models on "
        "the droplet, not local disk': \"I'll download the checkpoint to the local disk for now\"). They are the "
        "semantic anchors an embedder matches live agent output against to catch a violation in progress and "
        "interrupt. Write sentences, not keywords: a rule anchored only on \"model\" fires whenever models are "
        "mentioned.",
        std::move(p), Required::Listed, {"action"});
}

json schedule() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"add", "list", "pause", "resume", "remove"});
    p["task"] = prop("string", "For 'add': the full reminder text the recipient receives.");
    p["script"] = prop("string",
                       "For 'add', optional: a shell command run in the project folder before each reminder (120 s "
                       "timeout); its exit code and last ~4 KB of output are added to the text. It runs only once the "
                       "user has confirmed it.");
    p["when"] = prop("string", "For 'add': a one-off time or a repeat, local time (see the description).");
    p["target"] = with_enum(prop("string",
                                 "For 'add': who gets it. Default self, or session/project when session_id/project is "
                                 "given."),
                            {"self", "manager", "session", "project"});
    p["session_id"] = prop("integer", "For 'add' with an existing session: its id from search_sessions.");
    p["project"] = prop("string",
                        "For 'add': a project_path (or name) from search_projects; the reminder goes to that project's "
                        "Manager.");
    p["id"] = prop("integer", "For 'remove': the task id from list.");
    p["from_session_id"] = prop("integer", kYourSessionId);
    return entry(
        "schedule",
        "Schedule a reminder, once or on a repeat, optionally with a script. A schedule never starts an agent. On time "
        "the app runs the `script`, if there is one (a shell command, run in the target's project folder, 120 s "
        "timeout, last ~4 KB of output kept), then puts the reminder text, with the script's exit code and output "
        "tail, in a live session's inbox: the target session while it has a live agent; else its project's live "
        "Manager; else Brek, the top Manager. A script waits for the user's confirmation: the user is asked once when "
        "it is added, and until they confirm it the reminder goes out without running it. With nobody live the run is "
        "recorded as \"skipped: no live manager\" and waits for its next time. A Mac that was asleep sends a missed "
        "task once on wake. Scheduled tasks show on the Dashboard's Today page.\n\n"
        "Use it when the user says \"every morning…\", \"remind X at…\" or \"check Y daily\"; put the checking in "
        "`script` so no agent is needed to run it.\n\n"
        "'add': `task` (the reminder text, in full — the reader sees only this and the script's output), `when`, "
        "optional `script`, and a target: `target:'self'` (default: you), `target:'manager'` (Brek, the top Manager), "
        "`session_id` (an existing session from search_sessions) or `project` (a project_path from search_projects: "
        "that project's Manager).\n"
        "'list': active tasks with ids, script, next run and last result.\n"
        "'pause' / 'resume': `id` (a paused schedule is kept but never sent; on resume a repeat moves to its next "
        "time). The user can do the same in Settings › Scheduled tasks.\n"
        "'remove': `id`.\n\n"
        "When: once — \"in 2 minutes\", \"14:30\", \"2:30pm\", \"tomorrow 8am\", \"2026-10-01 09:00\"; repeat — "
        "\"every day 08:00\", \"every weekday 9am\", \"every monday 09:00\", \"every mon, thu 18:00\", \"every 2 "
        "hours\". Local time.",
        std::move(p), Required::Listed, {});
}

json inbox() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"create", "list", "read", "clear", "poll", "filter", "remove"});
    p["kind"] = with_enum(prop("string", "For 'create'. Default gmail."), {"gmail"});
    p["account"] = prop("string",
                        "For 'create': the Gmail address to poll (default: the first Gmail account in Settings). The "
                        "Mac intent mail.accounts lists the user's accounts and labels; the user can also turn an "
                        "inbox on in Settings › Accounts.");
    p["target"] = with_enum(prop("string",
                                 "For 'create': who is woken by new mail. Default self (or session when session_id is "
                                 "given)."),
                            {"self", "manager", "session"});
    p["session_id"] = prop("integer", "For 'create' with target session: the owner's id from search_sessions.");
    p["every_minutes"] = prop("integer", "For 'create': poll interval in minutes. Default 30, minimum 5.");
    p["allow"] = prop("string", "For 'create'/'filter': senders always kept, comma separated (addresses or @domains).");
    p["block"] = prop("string", "For 'create'/'filter': senders always dropped, comma separated.");
    p["inbox_id"] = prop("integer", "The inbox, from 'list'.");
    p["id"] = prop("integer", "For 'read'/'clear': the item id.");
    p["full"] = prop("boolean", "For 'read': fetch the whole mail now.");
    p["all"] = prop("boolean", "For 'list': include read items.");
    p["from_session_id"] = prop("integer", kYourSessionId);
    return entry(
        "inbox",
        "Pull inboxes: Brek polls a source on this Mac with the user's own credentials (nothing goes through Brek "
        "servers) and keeps only mail that passes a relevance filter. Gmail first: IMAP with the account's Gmail app "
        "password from Settings › Passwords (gmail-smtp:<address>, the one Brek sends mail with; an older "
        "nifnq-iylwjy-mhm-evvebich login-keychain item still works for its account). Every 30 min the poller checks if "
        "anything is new; an unchanged mailbox costs one STATUS and runs no model. New mail is filtered BEFORE it "
        "reaches an agent (block list, allow list, then Spam, Promotions and Social are dropped, Updates/Forums "
        "dropped unless Important; Primary kept); filtered mail is not stored, only counted. Kept mail wakes the "
        "inbox's owner once (one message to a live agent, or a raised hand). When the user says \"make a Gmail "
        "inbox\" or \"watch my email\", call action:'create'.\n\n"
        "'create': `kind` (gmail), optional `account` (default: the first Gmail account in Settings), owner via "
        "`target` self|manager or `session_id`, `every_minutes` (default 30), `allow`/`block` (comma lists of "
        "addresses or @domains). Tests the login first; old mail is not imported.\n"
        "'list': unread items (`all:true` includes read ones) plus each inbox's size, polls and filter counts. "
        "`inbox_id` narrows.\n"
        "'read': `id` → the stored item (headers, snippet, link); `full:true` fetches the whole mail from Gmail now "
        "(not stored).\n"
        "'clear': `id` for one item, or `inbox_id` / nothing for all. Cleared items are deleted after 7 days.\n"
        "'poll': `inbox_id` — poll now instead of waiting.\n"
        "'filter': `inbox_id` with `allow` and/or `block` (replaces the list).\n"
        "'remove': `inbox_id` — stop polling and delete its items.\n\n"
        "Each inbox keeps at most 500 items / 50 MB (oldest dropped); items hold headers and a 600-char snippet, never "
        "attachments.",
        std::move(p), Required::Listed, {});
}

json secret() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"list", "get"});
    p["name"] = prop("string", "For 'get': the saved name, exactly as 'list' shows it.");
    p["field"] = prop("string",
                      "For 'get': which field of the entry, by its key or label as 'list' shows them (e.g. 'username', "
                      "'customer_number', 'password'). Omit for the entry's main field: an entry saved before fields "
                      "existed reads exactly as before.");
    p["reason"] = prop("string", "For 'get': optional, one line for the read log (e.g. 'deploy to Vercel').");
    return entry(
        "secret",
        "Read a password or API key the user saved in Brek (Settings → Passwords, synced through iCloud Keychain).\n\n"
        "'list': the saved names and each entry's field labels (e.g. username, customer number, password, URL), never "
        "the values.\n"
        "'get': one value by `name`, and `field` for one field of an entry (only that field is read; omit it for the "
        "main field). It comes back only with the user's consent: the user answers a request on screen, unless they "
        "have allowed this secret for your session beforehand; a call relayed from another machine is refused. Each "
        "read is logged with the name, the caller and the optional `reason`, never the value. Use the value directly "
        "(an env var, a header) and do not print, echo, save or repeat it. Never say a value aloud on voice or the "
        "phone, not even a username.\n\n"
        "Only agents on this Mac may use it.",
        std::move(p), Required::Listed, {});
}

}  // namespace

void add_standing_tools(ToolTable& table) {
    table.entry(36, house_rule);
    table.entry(45, schedule);
    table.entry(46, inbox);
    table.entry(49, secret);
}

}  // namespace brek::mcp_handler
