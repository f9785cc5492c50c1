// The memory tool's door in the tool table (its catalogue entry stands with
// the other memory tools'). Without the memory layer linked, calls are refused.

#include "mcp_handler/memory_ops.h"

namespace brek::mcp_handler {

Hook<ToolHandler> MEMORY_TOOL;

void add_memory_ops_tools(ToolTable& table) {
    table.handler({"brek_memory", "memory"},
                  installed_handler(MEMORY_TOOL, "memory: project memory is not part of this program"));
}

}  // namespace brek::mcp_handler
