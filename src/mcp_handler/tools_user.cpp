// The catalogue entries of the tools that reach the people and places around
// an agent: the user's specialists, the human gate, the Macs' load, reports to
// the user, projects, the voice floor and calls, and the WhatsApp channel.
// Their handlers join the table from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;


json specialist() {
    json p = json::object();
    p["action"] = with_enum(json{{"type", "string"}}, {"preview", "create", "list", "delete"});
    p["name"] = prop("string", "What to call it, e.g. \"Health\" (delete takes it too).");
    p["purpose"] = prop("string", "Answer 1: what it should help with.");
    p["facts"] = array_of("string", "Answer 2: what it should know about the user, one fact per item (saved to its memory).");
    p["never"] = prop("string", "Answer 3: what it must never do or say (\"skip\" for none).");
    p["style"] = prop("string", "Answer 4: how it should talk (\"skip\" for brief and plain).");
    p["handles"] = array_of("string", "Optional words the user might use for its topic, e.g. \"sleep\", \"doctor\".");
    p["from_session_id"] = prop("integer", "Your session identity; filled from BREK_SESSION_ID.");
    return entry("specialist",
                 "Brek only: make, list or delete the user's own specialists (helpers like Personal, with their own "
                 "memory and journal). When the user asks for one, ask the four questions first (what it is for; what "
                 "it should know about the user; what it must never do; how it should talk), then call action "
                 "'preview' and read its two-line summary to the user, and call 'create' with the same answers only on "
                 "the user's yes. Actions: preview, create, list, delete (`name`).",
                 std::move(p), Required::Listed, {"action"});
}

json await_human() {
    json p = json::object();
    p["reason"] = prop("string",
                       "Short category: approval, confirm, ambiguous, dangerous, 2fa, credential, or free text.");
    p["prompt"] = prop("string", "Verbatim message to show the user. Be specific — they see it in a notification.");
    p["from_session"] = prop("string", kFromSession);
    p["from_machine"] = prop("string", "YOUR machine ID. Default: 'host' (the Mac running Brek Terminal).");
    p["hint"] = prop("string", "Optional extra context for the user.");
    return entry("await_human",
                 "Pause and request explicit human attention. Use when you need approval for a "
                 "destructive/irreversible op, a credential/2FA code, clarification on an ambiguous instruction, or any "
                 "decision you can't make autonomously. Posts a time-sensitive macOS notification tagged with your "
                 "session and flips the tray indicator until you call `resume`. Only one gate at a time — if another "
                 "session holds it, you'll get an error naming the holder.",
                 std::move(p), Required::Listed, {"reason", "prompt"});
}

json resume() {
    json p = json::object();
    p["prompt_id"] = prop("string",
                          "The prompt_id returned by await_human. Optional — if omitted, clears whatever is active.");
    return entry("resume",
                 "Close the human gate after the user has responded. Call this before continuing your task.",
                 std::move(p), Required::Absent);
}

json machine_status() {
    json p = json::object();
    p["scope"] = with_enum(
        prop("string", "fleet (default): this Mac and every other. here: this Mac only (what a peer Brek is asked)."),
        {"fleet", "here"});
    return entry("machine_status",
                 "This Mac's load: memory pressure, swap used of total, free disk and the live agent count, with a "
                 "level: ok, warn (pressure warning, swap over 75%, or under 10 GB disk free) or critical (pressure "
                 "critical, or under 5 GB disk free). `other_machines` gives the same for every other Mac in the fleet "
                 "that runs Brek (asked live), and names the machines with no Brek of their own as unknown. Read every "
                 "30 s; the user is notified when the level rises. Nothing is ever refused because of it.",
                 std::move(p), Required::Absent);
}

json gate_status() {
    return entry("gate_status",
                 "Check whether the human gate is currently held, and by which session. Useful before deciding whether "
                 "to retry await_human.",
                 json::object(), Required::Absent);
}

json notify_user() {
    json p = json::object();
    p["title"] = prop("string", "Short notification title (under 60 chars).");
    p["body"] = prop("string", "One-sentence summary (under 200 chars).");
    p["from_session"] = prop("string", kFromSession);
    p["kind"] = with_enum(prop("string", "Omit (a report). human-gate only for a blocked agent: use await_human for questions."),
                          {"report", "human-gate"});
    return entry("notify_user",
                 "Send a short report of what you did or what changed. It arrives as a message, not an alert: a "
                 "Manager's report reaches the user (one phone notification with Chat, and the chat's unread count); an "
                 "Engineer's goes to its Manager. Do not call it at the end of every turn. To ASK something, use "
                 "await_human instead. Title under 60 chars, body under 200 chars.",
                 std::move(p), Required::Listed, {"title", "body"});
}

json search_projects() {
    json p = json::object();
    p["query"] = prop("string", "Search term (matches project name). Omit to list all.");
    p["machine_id"] = prop("string", "Filter by machine ID.");
    return entry("search_projects",
                 "Search the known projects on every connected machine; returns project_name, project_path, and "
                 "machine_id. Call this before delegate to get a valid `cwd` (project_path): delegate rejects a cwd "
                 "that isn't a known project. Use it with search_sessions, which shows the live agent sessions of each "
                 "project, to decide whether to message an existing agent or start a new one.",
                 std::move(p), Required::Absent);
}

json new_project() {
    json p = json::object();
    p["name"] = prop("string", "Short project name; becomes the folder name (lowercased, spaces to dashes).");
    p["idea"] = prop("string",
                     "The idea in the user's words, written into README.md so the agent and later readers know why "
                     "the project exists.");
    return entry("new_project",
                 "Start a project for a new idea: makes the folder ~/projects/<name> on this Mac, writes the idea into "
                 "its README.md, runs git init, and registers it so `delegate` accepts it as a cwd at once. Then call "
                 "`delegate` with that project_path to put an agent to work there. Refuses if the folder already "
                 "exists — use search_projects to find it instead. Only agents on this Mac may use it.",
                 std::move(p), Required::Listed, {"name"});
}

json voice() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "What to do. 'voices' lists the computer's voices (the one Brek speaks with on this Mac and on phone calls) "
             "and which is active; 'set_voice' {id or name} switches it, as Settings › Voice does (Managers only; "
             "during a call it waits for a pause; a voice not on this Mac yet downloads and Kestin (en-p1) speaks until "
             "then)."),
        {"release", "start", "speak", "end", "status", "call", "voices", "set_voice"});
    p["id"] = prop("string",
                   "set_voice: a voice id or name from 'voices': en-p1 / Kestin (the default), es-p1 / Selvar "
                   "(Spanish), en-f1 / Ilvora (English, female), aria.");
    p["text"] = prop("string", "speak: the text to speak.");
    p["reason"] = prop("string", "call: why you call, shown on the phone's call screen.");
    p["wait_s"] = prop("integer", "call: seconds the phone rings before the call counts as missed (10 to 120, default 45).");
    p["retry_in"] = prop("string",
                         "call: when a declined, missed or Focus-blocked call is tried again, e.g. \"30 minutes\": a "
                         "one-off schedule task back to you. At most 2 per reason.");
    p["force"] = prop("boolean",
                      "end: end a voice channel you do NOT own (default false). The escape when a hold is stuck and no "
                      "automatic path freed it. The holder is told and the bridge logs both names.");
    p["from_session"] = prop("string", kFromSession);
    return entry(
        "voice",
        "Speak to the user through the WebRTC voice pill. One speaker at a time: the 'floor' is the permission to "
        "speak, and exactly one session holds it. The user chooses whom to talk to (connects to you, clicks your card, "
        "or double-taps Shift on your pane); then `[voice:granted]` arrives in your inbox and you 'speak'. Agents "
        "cannot ask for the floor or for a call: to ASK the user something use await_human; to REPORT use notify_user "
        "(a message). 'status' shows whether you hold the floor; 'voice_mode_off' means Voice Mode is off — use "
        "text.\n\n"
        "KEEP THE FLOOR after you speak so the user can answer — do not 'release' it yourself. It moves when the user "
        "switches to another session (you get `[voice:floor-lost]`). Release only if the user tells you to stop "
        "talking.\n\n"
        "Actions: 'start' (pop the pill open with you as its owner) · 'speak' (push text to TTS — returns "
        "{status:'lost_floor'} if the floor moved to someone else; report in text then) · 'end' (close your session, "
        "also releases the floor; add force:true to end a channel someone ELSE is holding when nothing can release it "
        "— the holder is told and both names are logged) · 'status' (the transport owner, idle time and the floor). "
        "While you hold the floor, mic transcripts arrive in your mesh inbox as `[voice:transcript] ...` lines. If the "
        "floor moves you get `[voice:floor-lost] moved to X`.\n\n"
        "WHEN THE USER ASKS YOU TO DO SOMETHING BY VOICE, ANSWER BEFORE YOU WORK. Speak one short acknowledgement "
        "first ('Looking now.', 'On it.'), then run your tools, then speak the result. Someone who hears nothing for "
        "several seconds thinks they were not heard.\n\n"
        "'call' {reason, wait_s?, retry_in?} (Managers only) rings the user's iPhone with the system call screen (or, "
        "where the phone has no CallKit, a time-sensitive notification) and returns {result: answered | declined | "
        "missed | focus | busy | refused | unreachable, call_id, retry_task_id?}. 'unreachable': the phone has sent no "
        "push token. On 'answered' the floor is yours: go on with 'speak'. 'focus' means Do Not Disturb or Focus is "
        "on: call later, never try harder. How often to ring and quiet hours are your judgement: check memory for the "
        "user's preferences. Use it only when the user must hear now; otherwise notify_user.",
        std::move(p), Required::Listed, {"action"});
}

json whatsapp_send() {
    json p = json::object();
    p["to"] = prop("string", "Recipient phone number (international, no leading +) or full WhatsApp jid. Required.");
    p["text"] = prop("string", "Message body. Required.");
    return entry("whatsapp_send",
                 "Send a WhatsApp text message through the voice bridge (WhatsApp Cloud API). Used by the router for "
                 "routing clarifications and by PMs for replies in WhatsApp threads bound to their project. Returns "
                 "{ok:true} on success or an error. Requires whatsapp_phone_id + whatsapp_access_token configured in "
                 "the voice-bridge.",
                 std::move(p), Required::Listed, {"to", "text"});
}

json chat_messages() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "What to do."), {"recent", "log", "current"});
    p["chat_id"] = prop("string", "WhatsApp chat jid. Required.");
    p["chat_name"] = prop("string", "log: display name of the chat or contact (optional).");
    p["direction"] = with_enum(prop("string", "Required for 'log'."), {"in", "out"});
    p["sender"] = prop("string", "log: the sender's jid, for groups (optional).");
    p["text"] = prop("string", "Message body. Required for 'log'.");
    p["quoted_msg_id"] = prop("integer", "log: id of an earlier chat_messages row this message quotes (optional).");
    p["ts"] = prop("number", "log: Unix timestamp (defaults to now).");
    p["routed_to"] = prop("string",
                          "The project name the message was routed to (null for clarifying questions and unrouted "
                          "messages).");
    p["route_reason"] = with_enum(prop("string", "Why this routing decision was made."),
                                  {"explicit", "sticky", "drift", "ask", "escalate", "manual"});
    p["limit"] = prop("integer", "recent: the most rows to return (default 10).");
    return entry("chat_messages",
                 "The WhatsApp router's log: the router session records every inbound and outbound message with its "
                 "routing decision, and recalls a chat's recent history. The chat's de-facto current project binding "
                 "is just the most recent row's `routed_to` — there is no separate bindings table.\n\n"
                 "'recent': return last N messages for a chat_id (newest first). Each row has direction, text, ts, "
                 "routed_to, route_reason.\n"
                 "'log': append a row. Give direction and text, with routed_to and route_reason for a routed message, "
                 "or no routed_to for a clarifying question or an escalation.\n"
                 "'current': return just the latest non-null routed_to for a chat (convenience for sticky checks).",
                 std::move(p), Required::Listed, {"action", "chat_id"});
}

}  // namespace

void add_user_tools(ToolTable& table) {
    table.entry(4, specialist);
    table.entry(11, await_human);
    table.entry(12, resume);
    table.entry(13, machine_status);
    table.entry(14, gate_status);
    table.entry(15, notify_user);
    table.entry(17, search_projects);
    table.entry(18, new_project);
    table.entry(31, voice);
    table.entry(34, whatsapp_send);
    table.entry(35, chat_messages);
}

}  // namespace brek::mcp_handler
