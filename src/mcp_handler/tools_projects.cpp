// New projects: new_project, for agents on this computer only.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "new_project/new_project.h"

#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

void add_project_tools(ToolTable& table) {
    table.handler({"brek_new_project", "new_project"}, [](const CallContext& call, const json& arguments) {
        return new_project::tool_new_project(arguments, proven_caller(call));
    });
}

}  // namespace brek::mcp_handler
