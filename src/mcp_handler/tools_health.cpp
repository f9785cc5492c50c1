// The health tool: the user's sleep and water log.

#include "mcp_handler/apps_tools.h"

namespace brek::mcp_handler {

void add_health_tools(ToolTable& table) {
    table.entry(41, [] { return app_tool_entry(&AppsTools::health); });
    table.handler({"brek_health", "health"}, [](const CallContext& call, const nlohmann::json& arguments) {
        return call_app_tool(&AppsTools::health, "health", call, arguments);
    });
}

}  // namespace brek::mcp_handler
