// The Screens tool: the user's own small apps, each with its own database.

#include "mcp_handler/apps_tools.h"

#include <fmt/format.h>

namespace brek::mcp_handler {

Hook<AppsTools> APPS_TOOLS;

void install_app_tool(AppTool AppsTools::*which, nlohmann::json (*definition)(),
                      Result<std::string> (*call)(const nlohmann::json& arguments)) {
    APPS_TOOLS.update([&](AppsTools& tools) {
        (tools.*which).definition = definition;
        (tools.*which).call = [call](const CallContext&, const nlohmann::json& arguments) { return call(arguments); };
    });
}

nlohmann::json app_tool_entry(AppTool AppsTools::*which) {
    if (auto tools = APPS_TOOLS.get(); tools && ((*tools).*which).definition) return ((*tools).*which).definition();
    return nullptr;
}

Result<std::string> call_app_tool(AppTool AppsTools::*which, std::string_view name, const CallContext& call,
                                  const nlohmann::json& arguments) {
    auto tools = APPS_TOOLS.get();
    if (!tools || !((*tools).*which).call)
        return fail(fmt::format("{}: the apps service has not started; try again in a moment", name));
    return ((*tools).*which).call(call, arguments);
}

void add_screen_tools(ToolTable& table) {
    table.entry(40, [] { return app_tool_entry(&AppsTools::screen); });
    table.handler({"brek_screen", "screen"}, [](const CallContext& call, const nlohmann::json& arguments) {
        return call_app_tool(&AppsTools::screen, "screen", call, arguments);
    });
}

}  // namespace brek::mcp_handler
