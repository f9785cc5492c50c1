// handover, rest_agents and subagent (their catalogue entries sit with the
// memory, lifecycle and knowledge tools). The handover audit and the resting
// passes live in layers above the tool server, which fill their slots.

#include "mcp_handler/tools.h"
#include "subagent/subagent.h"

namespace brek::mcp_handler {

Hook<ToolHandler> HANDOVER_TOOL;
Hook<ToolHandler> REST_TOOL;

void add_upkeep_tools(ToolTable& table) {
    table.handler({"brek_handover", "handover"},
                  installed_handler(HANDOVER_TOOL, "handover: project memory is not part of this program"));
    table.handler({"brek_rest_agents", "rest_agents"},
                  installed_handler(REST_TOOL, "rest_agents: resting agents is not part of this program"));
    table.handler({"brek_subagent", "subagent"},
                  [](const CallContext&, const nlohmann::json& a) { return subagent::tool_subagent(a); });
}

}  // namespace brek::mcp_handler
