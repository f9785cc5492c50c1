#pragma once
// The slots of the handover, resting and subagent tools, filled with the
// core's other services at the first flat call.

namespace brek::ffi {
void install_upkeep_services();
}
