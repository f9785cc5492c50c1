/* Session names: free tmux names and display-name renames. */
#ifndef BREK_SESSIONS_H
#define BREK_SESSIONS_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A free tmux name on the machine for the base name; null on a bad argument or failure. */
BREK_EXPORT char* brek_next_tmux_name(const char* machine_id, const char* base);

/* Sets a session's display name as the user's choice: 0, or -1 on a bad name or failure. */
BREK_EXPORT int32_t brek_rename_tmux_session(int64_t id, const char* display_name);

/* Names a session automatically unless someone chose its name: 1 changed, 0 not, -1 bad name or failure. */
BREK_EXPORT int32_t brek_auto_rename_tmux_session(int64_t id, const char* display_name);

#ifdef __cplusplus
}
#endif

#endif
