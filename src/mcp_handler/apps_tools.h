#pragma once
// The user's apps and notes live in layers above the tool server, so their tools
// reach the table through this slot: the apps layer installs each tool's
// catalogue entry and handler when the library starts.

#include "base/hook.h"
#include "mcp_handler/tools.h"

#include <functional>

namespace brek::mcp_handler {

struct AppTool {
    std::function<nlohmann::json()> definition;
    ToolHandler call;
};

struct AppsTools {
    AppTool screen;
    AppTool health;
    AppTool notes;
};

extern Hook<AppsTools> APPS_TOOLS;

// Installs one app tool whose handler needs only the arguments.
void install_app_tool(AppTool AppsTools::*which, nlohmann::json (*definition)(),
                      Result<std::string> (*call)(const nlohmann::json& arguments));

// The catalogue entry of an app tool (null, so not listed, while the apps
// layer has not installed it) and its handler through the slot.
nlohmann::json app_tool_entry(AppTool AppsTools::*which);
Result<std::string> call_app_tool(AppTool AppsTools::*which, std::string_view name, const CallContext& call,
                                  const nlohmann::json& arguments);

}  // namespace brek::mcp_handler
