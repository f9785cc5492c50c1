// New projects: new_project, for agents on this computer only.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "new_project/new_project.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;

json new_project() {
    json p = json::object();
    p["name"] = prop("string", "Short project name; becomes the folder name (lowercased, spaces to dashes).");
    p["idea"] = prop("string", "The idea in the user's words, written into README.md so the agent and later readers "
                               "know why the project exists.");
    return entry("new_project",
                 "Start a project for a new idea: makes the folder ~/projects/<name> on this computer, writes the idea "
                 "into its README.md, runs git init, and registers it so `delegate` accepts it as a cwd at once. Then "
                 "call `delegate` with that project_path to put an agent to work there. Refuses if the folder already "
                 "exists — use search_projects to find it instead. Only agents on this computer may use it.",
                 std::move(p), Required::Listed, {"name"});
}

}  // namespace

void add_project_tools(ToolTable& table) {
    table.entry(18, new_project);
    table.handler({"brek_new_project", "new_project"}, [](const CallContext& call, const json& arguments) {
        return new_project::tool_new_project(arguments, proven_caller(call));
    });
}

}  // namespace brek::mcp_handler
