// Notices for the user: notify_user. Only the session the tool server proved
// is the sender; ids written into the arguments name nobody.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "user_notice/user_notice.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;

constexpr const char* kFromSession =
    "Omit — the app fills this in from your session automatically. Pass it only to act as a different pane.";

json notify_user() {
    json p = json::object();
    p["title"] = prop("string", "Short notification title (under 60 chars).");
    p["body"] = prop("string", "One-sentence summary (under 200 chars).");
    p["from_session"] = prop("string", kFromSession);
    p["kind"] = with_enum(prop("string", "Omit (a report). human-gate only for a blocked agent: use await_human for "
                                         "questions."),
                          {"report", "human-gate"});
    return entry("notify_user",
                 "Send a short report of what you did or what changed. It arrives as a message, not an alert: a "
                 "Manager's report reaches the user (one phone notification with Chat, and the chat's unread count); "
                 "an Engineer's goes to its Manager. Do not call it at the end of every turn. To ASK something, use "
                 "await_human instead. Title under 60 chars, body under 200 chars.",
                 std::move(p), Required::Listed, {"title", "body"});
}

}  // namespace

void add_notice_tools(ToolTable& table) {
    table.entry(15, notify_user);
    table.handler({"brek_notify_user", "notify_user"}, [](const CallContext& call, const nlohmann::json& arguments) {
        return user_notice::tool_notify_user(arguments, proven_caller(call).session_id);
    });
}

}  // namespace brek::mcp_handler
