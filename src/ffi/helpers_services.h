#pragma once
// The helper hooks of the tool server and the specialists' memory store,
// installed with the core's other services at the first flat call.

namespace brek::ffi {
void install_helper_services();
}
