// Mail pull inboxes: inbox. "target self" is the session the tool server proved.

#include "inbox_tool/inbox_tool.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;

json inbox() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."),
                            {"create", "list", "read", "clear", "poll", "filter", "remove"});
    p["kind"] = with_enum(prop("string", "For 'create'. Default gmail."), {"gmail"});
    p["account"] = prop("string", "For 'create': the Gmail address to poll. Default: the first Gmail account saved in "
                                  "Settings.");
    p["target"] = with_enum(prop("string", "For 'create': who is woken by new mail. Default self (or session when "
                                           "session_id is given)."),
                            {"self", "manager", "session"});
    p["session_id"] = prop("integer", "For 'create' with target session: the owner's id from search_sessions.");
    p["every_minutes"] = prop("integer", "For 'create': poll interval in minutes. Default 30, minimum 5.");
    p["allow"] = prop("string", "For 'create'/'filter': senders always kept, comma separated (addresses or @domains).");
    p["block"] = prop("string", "For 'create'/'filter': senders always dropped, comma separated.");
    p["inbox_id"] = prop("integer", "The inbox, from 'list'.");
    p["id"] = prop("integer", "For 'read'/'clear': the item id.");
    p["full"] = prop("boolean", "For 'read': fetch the whole mail now.");
    p["all"] = prop("boolean", "For 'list': include read items.");
    p["from_session_id"] = prop("integer", "YOUR session_id — auto-filled from $BREK_SESSION_ID.");
    return entry(
        "inbox",
        "Pull inboxes: Brek polls a source on this computer with the user's own credentials (nothing goes through Brek "
        "servers) and keeps only mail that passes a relevance filter. Gmail first: IMAP with the account's Gmail app "
        "password from Settings › Passwords (gmail-smtp:<address>). Every 30 min the poller checks if anything is new; "
        "an unchanged mailbox costs one STATUS and runs no model. New mail is filtered BEFORE it reaches an agent "
        "(block list, allow list, then Spam, Promotions and Social are dropped, Updates/Forums dropped unless "
        "Important; Primary kept); filtered mail is not stored, only counted. Kept mail wakes the inbox's owner once. "
        "When the user says \"make a Gmail inbox\" or \"watch my email\", call action:'create'.\n"
        "- 'create': `kind` (gmail), optional `account`, owner via `target` self|manager or `session_id`, "
        "`every_minutes` (default 30), `allow`/`block` (comma lists of addresses or @domains). Tests the login first; "
        "old mail is not imported.\n"
        "- 'list': unread items (`all:true` includes read ones) plus each inbox's size, polls and filter counts. "
        "`inbox_id` narrows.\n"
        "- 'read': `id` → the stored item (headers, snippet, link); `full:true` fetches the whole mail from Gmail now "
        "(not stored).\n"
        "- 'clear': `id` for one item, or `inbox_id` / nothing for all. Cleared items are deleted after 7 days.\n"
        "- 'poll': `inbox_id` — poll now instead of waiting.\n"
        "- 'filter': `inbox_id` with `allow` and/or `block` (replaces the list).\n"
        "- 'remove': `inbox_id` — stop polling and delete its items.\n"
        "Each inbox keeps at most 500 items / 50 MB (oldest dropped); items hold headers and a 600-char snippet, never "
        "attachments.",
        std::move(p), Required::Absent);
}

}  // namespace

void add_inbox_tools(ToolTable& table) {
    table.entry(46, inbox);
    table.handler({"brek_inbox", "inbox"}, [](const CallContext& call, const json& arguments) {
        return inbox_tool::tool_inbox(arguments, proven_caller(call));
    });
}

}  // namespace brek::mcp_handler
