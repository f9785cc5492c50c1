#pragma once
// The memory tool's handler in the tool server's slot, installed with the
// core's other services at the first flat call.

namespace brek::ffi {
void install_memory_tool_services();
}
