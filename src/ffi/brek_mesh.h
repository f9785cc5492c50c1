/* The mesh hub: this computer's local message hub on a loopback TCP port. */
#ifndef BREK_MESH_H
#define BREK_MESH_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the hub on 127.0.0.1:port (54323 by default) with its watchdog.
 * 0 on success, -1 when the port could not be bound (logged; the watchdog
 * keeps trying every 30 seconds). */
BREK_EXPORT int32_t brek_mesh_start(uint16_t port);

/* Stops the hub's listener; its watchdog starts it again within 30 seconds. */
BREK_EXPORT void brek_mesh_stop(void);

#ifdef __cplusplus
}
#endif

#endif
