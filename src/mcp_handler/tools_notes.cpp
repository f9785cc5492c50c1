// The notes tool: the user's markdown notes.

#include "mcp_handler/apps_tools.h"

namespace brek::mcp_handler {

void add_notes_tools(ToolTable& table) {
    table.entry(42, [] { return app_tool_entry(&AppsTools::notes); });
    table.handler({"brek_notes", "notes"}, [](const CallContext& call, const nlohmann::json& arguments) {
        return call_app_tool(&AppsTools::notes, "notes", call, arguments);
    });
}

}  // namespace brek::mcp_handler
