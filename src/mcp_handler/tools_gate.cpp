// The human gate's status, answered by the application's gate callback.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

void add_gate_tools(ToolTable& table) {
    table.handler({"brek_gate_status", "gate_status"},
                  [](const CallContext&, const nlohmann::json&) { return call_human_gate("status", "{}"); });
}

}  // namespace brek::mcp_handler
