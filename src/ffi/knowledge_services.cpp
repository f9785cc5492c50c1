#include "ffi/knowledge_services.h"

#include "research_tool/research_tool.h"

namespace brek::ffi {

void install_knowledge_services() { research_tool::install(); }

}  // namespace brek::ffi
