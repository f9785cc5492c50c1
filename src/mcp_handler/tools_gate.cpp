// The human gate: asking the user (or an engineer's Manager), going on, and
// the gate's state, answered by the application's gate callback.

#include "human_gate/human_gate.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

void add_gate_tools(ToolTable& table) {
    table.handler({"brek_await_human", "await_human"}, [](const CallContext& call, const json& arguments) {
        return human_gate::tool_await_human(arguments, proven_caller(call));
    });
    table.handler({"brek_resume_gate", "resume_gate", "brek_resume", "resume"},
                  [](const CallContext&, const json& arguments) { return human_gate::tool_resume_gate(arguments); });
    table.handler({"brek_gate_status", "gate_status"},
                  [](const CallContext&, const json&) { return human_gate::tool_gate_status(); });
}

}  // namespace brek::mcp_handler
