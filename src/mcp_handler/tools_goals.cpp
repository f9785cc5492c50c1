// The goals tool's door in the tool table (its catalogue entry stands with
// the memory tools'). The ledger lives in the memory layer above the tool
// server, which installs the handler where it is linked; without it the call
// is refused.

#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

Hook<ToolHandler> GOALS_TOOL;

void add_goals_tools(ToolTable& table) {
    table.handler({"brek_goals", "goals"}, installed_handler(GOALS_TOOL, "goals: the goal ledger is not part of this program"));
}

}  // namespace brek::mcp_handler
