#include "ffi/memory_tool_services.h"

#include "memory_tool/memory_tool.h"

namespace brek::ffi {

void install_memory_tool_services() { memory_tool::install(); }

}  // namespace brek::ffi
