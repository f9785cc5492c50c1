#include "ffi/upkeep_services.h"

#include "handover_tool/handover_tool.h"
#include "rest_tool/rest_tool.h"

namespace brek::ffi {

void install_upkeep_services() {
    handover_tool::install();
    rest_tool::install();
}

}  // namespace brek::ffi
