/* The full-permission switch for the coding agents Brek starts. */
#ifndef BREK_AGENT_PERMISSIONS_H
#define BREK_AGENT_PERMISSIONS_H

#include "brek_common.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when agents Brek starts or resumes get their skip-permissions flag:
 * BREK_AGENT_PERMISSIONS ("1"/"on"/"full" or "0"/"ask"/"off") decides, else
 * the absence of ~/.brek/agent_permissions.ask. */
BREK_EXPORT bool brek_agent_full_permissions(void);

/* Records the switch in ~/.brek/agent_permissions.ask; false when that failed.
 * While BREK_AGENT_PERMISSIONS holds a recognised value it still decides. */
BREK_EXPORT bool brek_set_agent_full_permissions(bool on);

#ifdef __cplusplus
}
#endif

#endif
