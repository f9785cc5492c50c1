#include "brek_agent_permissions.h"

#include "agent_permissions/agent_permissions.h"
#include "ffi/conventions.h"

using namespace brek;

extern "C" BREK_EXPORT bool brek_agent_full_permissions(void) {
    return ffi::guard([]() -> bool { return agent_permissions::full_permissions(); });
}

extern "C" BREK_EXPORT bool brek_set_agent_full_permissions(bool on) {
    return ffi::guard([on]() -> bool { return agent_permissions::set_full_permissions(on).has_value(); });
}
