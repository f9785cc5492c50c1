// Mail pull inboxes: inbox. "target self" is the session the tool server proved.

#include "inbox_tool/inbox_tool.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

void add_inbox_tools(ToolTable& table) {
    table.handler({"brek_inbox", "inbox"}, [](const CallContext& call, const json& arguments) {
        return inbox_tool::tool_inbox(arguments, proven_caller(call));
    });
}

}  // namespace brek::mcp_handler
