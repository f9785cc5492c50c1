#pragma once
// The knowledge tools whose work lives above the tool server (the research
// cache's), put into the tool server's slots.

namespace brek::ffi {

void install_knowledge_services();

}  // namespace brek::ffi
