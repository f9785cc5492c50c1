// The messaging and directory tools' catalogue entries: converse, delivery
// status and resolution, naming, the session directory, history and interrupts.
// Their handlers join the table from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;

constexpr const char* kDirectText =
    "for Brek only: Brek talks to a project's Manager, not its engineers. To message an engineer in a project that has "
    "a live Manager anyway, tag it: quick (a one-off under 30 min), user_named (the user named this engineer) or "
    "emergency. The project's Manager gets a copy. Without a tag such a message is refused with the Manager's address.";
constexpr const char* kWhyText =
    "With `direct`: one line on why the engineer is reached directly (shown to the engineer and in the Manager's copy).";

json direct_prop() { return with_enum(prop("string", kDirectText), {"quick", "user_named", "emergency"}); }

json converse() {
    json p = json::object();
    p["to_session_id"] = prop("integer",
                              "The target's session_id, from search_sessions. Give this or `session`. A guessed id is "
                              "refused (not_found / closed), never re-resolved.");
    p["project_home"] = prop("string",
                             "With to_project_id: the fleet name of the Mac that numbers that project (a brief from "
                             "another Mac says P21@<mac>). The message goes to that Mac's Brek. Giving `session` as "
                             "P21@<mac> does the same.");
    p["to_project_id"] = prop("integer",
                              "A project's ID, to reach that project's Manager (written P<id>, e.g. P21). Always "
                              "reaches whichever session is the Manager now. A project with no Manager of its own is "
                              "managed by Brek, the top-level Manager, so its ID reaches Brek (the reply says so); "
                              "refused as no_manager only when neither is open. Brek has its own project ID too.");
    p["session"] = prop("string",
                        "The target's name instead of its id: the Overview alias, the tmux name, or the full title. "
                        "Write <name> in <project> to narrow it. A name fitting more than one session is refused as "
                        "ambiguous with the candidates. brek@<machine> (e.g. brek@macbookpro) reaches that machine's "
                        "Brek whichever session it is now; for a machine without a Brek of its own, the Brek that "
                        "manages that machine answers.");
    p["message"] = prop("string", "The message to send.");
    p["message_id"] = prop("string",
                           "A unique ID for this logical message. Reuse the same ID if retrying after a lost response; "
                           "different content with that ID is rejected.");
    p["direct"] = direct_prop();
    p["why"] = prop("string", kWhyText);
    p["no_reply"] = prop("boolean",
                         "true when you need no answer: an acknowledgement, a sign-off, an FYI. The receiver sees the "
                         "marker \"[no reply needed]\" and does not answer. Default false: the receiver must reply.");
    p["from_session_id"] = prop("integer", "YOUR session_id. Optional — auto-filled from $BREK_SESSION_ID.");
    p["from_machine"] = prop("string", "YOUR machine ID. Default: 'host' (the Mac running Brek Terminal).");
    return entry(
        "converse",
        "Send a message to another AI agent session. A project's Manager is addressed by `to_project_id` (its "
        "project's ID, written P<id>), which keeps reaching the Manager through successions and relaunches. Address "
        "anyone else by `to_session_id` (its session_id) OR by `session` (its name: the short alias on its Overview "
        "card, its tmux name, or its full title). search_sessions lists both. NEVER GUESS AN ID: the call refuses "
        "rather than guesses — an id with no live session is refused as not_found, an id of a closed session is "
        "refused as closed (naming that session), a name that fits more than one session is refused as ambiguous "
        "with the candidates, and nothing is sent in any of those cases. A name may be written <name> in <project>, "
        "which narrows a name; matching ignores case, hyphens and one typo. Every success echoes the session it "
        "reached as target:{session_id, tmux_name, project} — check it. If no suitable session exists, use delegate "
        "to create one.\n\n"
        "Your own id is in $BREK_SESSION_ID and is filled in automatically.\n\n"
        "KEEP MESSAGES SHORT (1–2 sentences, ideally under ~500 chars). Long bodies pasted into a TUI agent's input "
        "often fail to submit cleanly. If you need to send more than a paragraph: write the full content to a file "
        "(e.g. /tmp/brek-msg-<uuid>.md) yourself first, then send a one- or two-line summary plus the absolute path. "
        "The receiving agent will read the file.",
        std::move(p), Required::Listed, {"message"});
}

json delivery_status() {
    json p = json::object();
    p["inbox_id"] = prop("integer", "The inbox_id returned by converse.");
    p["receipt"] = prop("string", "a read-receipt key (notify:… from notify_user, hand:<id>, decision:<id>).");
    p["user_read"] = prop("boolean", "list the latest read receipts for your session (or session_id).");
    p["session_id"] = prop("integer", "With user_read: another session's receipts (Managers only).");
    p["from_session_id"] = prop("integer", "Your session identity; filled from BREK_SESSION_ID.");
    return entry(
        "delivery_status",
        "Read the durable receipt for a message you sent or received. Pending is queued, submitted is terminal input "
        "accepted, acknowledged requires a target acknowledgement, and uncertain must not be blindly retried.\n\n"
        "For a message to the user, ask did the USER see it on the phone: pass `receipt` (the key notify_user "
        "returned, or hand:<hand_id> or decision:<id>) for its state sent | delivered | seen | opened with times and "
        "device; or `user_read: true` for your own session's latest (a Manager may add `session_id` for a session in "
        "its care). The same message the user already saw in the last 30 minutes is not sent again by notify_user.",
        std::move(p), Required::Absent);
}

json session_name() {
    json p = json::object();
    p["name"] = prop("string", "2 to 4 plain words, e.g. \"voice pill fix\".");
    p["target_session_id"] = prop("integer", "Managers only: the session to rename. Omit to name your own.");
    p["from_session_id"] = prop("integer", "Your session identity; filled from BREK_SESSION_ID.");
    return entry(
        "session_name",
        "Name your own session. Call it once, right after you have read your goal. The name shows on your sidebar row "
        "and Overview card, and it is what the user says to reach you by voice.\n\n"
        "Rules: 2 to 4 plain words that say what you are doing (e.g. \"voice pill fix\"), letters, digits and hyphens "
        "only, no brackets or quotes, unique within the project. A clash or a bad name is refused with the reason; "
        "nothing is changed. Your name is final: the automatic namer never replaces it. If your Manager or your "
        "delegator already named your session, that name is kept and returned with named:false. A Manager may pass "
        "target_session_id to rename another session in its project (the Manager above all projects: any session); "
        "anyone else is refused.",
        std::move(p), Required::Listed, {"name"});
}

json resolve_delivery() {
    json p = json::object();
    p["inbox_id"] = json{{"type", "integer"}};
    p["action"] = with_enum(json{{"type", "string"}}, {"acknowledge", "abandon"});
    p["reason"] = prop("string", "Required when abandoning an uncertain delivery.");
    p["from_session_id"] = prop("integer", "Your session identity, supplied from BREK_SESSION_ID.");
    return entry(
        "resolve_delivery",
        "Settle a delivery. A recipient can acknowledge a message once it is in context. A sender or recipient can "
        "explicitly abandon an uncertain delivery with a reason: its outcome stays unknown, it is never replayed, and "
        "later messages can proceed. Abandoning does not cancel work that may already have started.",
        std::move(p), Required::Listed, {"inbox_id", "action"});
}

json search_sessions() {
    json p = json::object();
    p["query"] = prop("string",
                      "Search term, any case: matches the session name, its display name (the alias on its card) or "
                      "its project name. Omit to list every live session.");
    p["machine_id"] = prop("string", "Filter by machine ID.");
    p["status"] = with_enum(prop("string",
                                 "Filter by status. Default: every live session, active (a pane attached) or detached "
                                 "(running with no pane open)."),
                            {"active", "detached", "closed"});
    return entry(
        "search_sessions",
        "Search for running agent/tmux sessions — the peer directory. Returns each peer's `session_id` (its stable "
        "address), plus display_name/project/machine/status (human labels). To message a peer: pick it by its label, "
        "then pass its `session_id` to converse as `to_session_id`. The id is restart-safe; the name is just a label.",
        std::move(p), Required::Absent);
}

json session_history() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "search: rank rows by cosine to the query (user_query rows are weighted 2x). fetch_session: given an id "
             "from a search hit, return the full session transcript around that moment. capture: snapshot all live "
             "tmux sessions now. import_user_queries: one-shot backfill of past Claude Code prompts and operator user "
             "messages as high-weight rows. status: stats. cleanup: re-denoise existing rows."),
        {"search", "fetch_session", "capture", "import_user_queries", "status", "cleanup"});
    p["query"] = prop("string", "Search query (for 'search').");
    p["project"] = prop("string", "Filter results to a specific project (optional, for 'search').");
    p["top_k"] = prop("integer", "Max results (default 10, for 'search').");
    p["id"] = json{{"type", json::array({"integer", "string"})},
                   {"description",
                    "Id from a prior search hit, passed back verbatim to 'fetch_session': an integer (legacy snapshot) "
                    "or a string cs:<n> (central-stream turn)."}};
    p["around_seconds"] = prop("number",
                               "Time window around the hit, in seconds (optional, for 'fetch_session'). Omit to return "
                               "the whole session.");
    p["max_entries"] = prop("integer", "Max transcript entries (default 200, for 'fetch_session').");
    p["debug"] = prop("boolean", "Include id, score, kind, and split machine/session/project fields. Default false.");
    return entry(
        "session_history",
        "Semantic search over terminal session history. User queries (Claude Code prompts, operator messages) are "
        "indexed at 2× weight so retrieval prioritises intent. After a search hit, call fetch_session with the result's "
        "id to read the full session transcript around that moment.\n\n"
        "Trigger on: 'what was I doing', 'remember when', 'last time', 'earlier today', 'find that conversation about "
        "X'.",
        std::move(p), Required::Listed, {"action"});
}

json interrupt_session() {
    json p = json::object();
    p["to_session_id"] = prop("integer",
                              "Target session's id (from search_sessions). Give this or `session`. A guessed id is "
                              "refused, never re-resolved.");
    p["to_project_id"] = prop("integer", "A project's ID, to reach that project's current Manager (P<id>).");
    p["session"] = prop("string",
                        "Target session's exact name instead of its id: Overview alias, tmux name, or full title. "
                        "Write <name> in <project> to narrow it.");
    p["message"] = prop("string",
                        "Corrective message to inject after the interrupt, as the agent's next turn. Omit to only send "
                        "the Escape (interrupt without a message).");
    p["direct"] = direct_prop();
    p["why"] = prop("string", kWhyText);
    p["from_session_id"] = prop("integer", "Caller's own session id, for attribution. Defaults to $BREK_SESSION_ID.");
    p["from_session"] = prop("string", "Caller's session name (human label only; routing is by id).");
    p["to_machine_id"] = prop("string",
                              "Target machine id for remote sessions. Defaults to the session's recorded machine.");
    return entry(
        "interrupt_session",
        "Interrupt another agent that is CURRENTLY mid-turn — send a virtual Escape key to abort its in-flight work, "
        "then (optionally) inject a corrective message as the next turn. Use this when an agent is visibly digressing "
        "from the plan/skill and waiting for it to finish would waste the whole loop; for a normal note that can wait "
        "until the agent's next turn, use `converse` instead (this one is destructive — it kills the agent's current "
        "work).\n\n"
        "Address it by `to_session_id` OR by `session` (its exact name: the Overview alias, the tmux name, or the full "
        "title — this verb kills work, so a partial name or a typo is not a match). search_sessions lists both. The "
        "call refuses rather than guesses: not_found (no live session has that id or name), closed (the id belongs to "
        "a closed session, named in the refusal), ambiguous (the name fits more than one; candidates returned), "
        "missing (neither given). Nothing is sent on a refusal. Every success echoes target:{session_id, tmux_name, "
        "project}. The message is delivered through the same audited inbox bus as `converse`, so it shows up in mesh "
        "history. Omit `message` to interrupt only (just hit Escape).",
        std::move(p), Required::Listed, {});
}

}  // namespace

void add_messaging_tools(ToolTable& table) {
    table.entry(1, converse);
    table.entry(2, delivery_status);
    table.entry(3, session_name);
    table.entry(5, resolve_delivery);
    table.entry(19, search_sessions);
    table.entry(33, session_history);
    table.entry(39, interrupt_session);
}

}  // namespace brek::mcp_handler
