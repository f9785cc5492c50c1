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

/* Registers a session with the hub (as an engineer, or with the role given:
 * a Manager exactly when role is "manager"). */
BREK_EXPORT void brek_mesh_register(const char* tmux_name, const char* machine_id, const char* project);
BREK_EXPORT void brek_mesh_register_with_role(const char* tmux_name, const char* machine_id, const char* project,
                                              const char* role);
BREK_EXPORT void brek_mesh_unregister(const char* tmux_name);

/* Stores text for that session (by tmux name) in its inbox; 0, or -1 (logged). */
BREK_EXPORT int32_t brek_mesh_send(const char* tmux_name, const char* text);

/* The registered sessions as a JSON array of nodes; free with brek_free_string. */
BREK_EXPORT char* brek_mesh_list_nodes(void);

/* The chosen hub machine as JSON ({"host","hosts","set_at_ms","set_by"}) or "null". */
BREK_EXPORT char* brek_hub_get(void);
/* Proposes a hub choice (JSON); 1 when it was taken (strictly newer), 0 otherwise. */
BREK_EXPORT int32_t brek_hub_set(const char* record);

#ifdef __cplusplus
}
#endif

#endif
