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

constexpr const char* kFromSession =
    "Omit — the app fills this in from your session automatically. Pass it only to act as a different pane.";

}  // namespace

void add_notice_tools(ToolTable& table) {
    table.handler({"brek_notify_user", "notify_user"}, [](const CallContext& call, const nlohmann::json& arguments) {
        return user_notice::tool_notify_user(arguments, proven_caller(call).session_id);
    });
}

}  // namespace brek::mcp_handler
