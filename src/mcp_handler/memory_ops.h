#pragma once
// The memory tool's slot in the tool table: its work lives in the memory
// layer above the tool server, which installs the handler where it is linked.

#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

extern Hook<ToolHandler> MEMORY_TOOL;

}  // namespace brek::mcp_handler
