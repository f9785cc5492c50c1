/* The world as the overview and the phone see it: the user's presence, the
 * open goals and the latest messages between agents. */
#ifndef BREK_WORLD_H
#define BREK_WORLD_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reports the user's presence at this computer as JSON text. Null, and text
 * that is not JSON, change nothing. The caller keeps its string. */
BREK_EXPORT void brek_world_presence(const char* json);

/* The open goals as a JSON array ("[]" when they cannot be read). Free with
 * brek_free_string. */
BREK_EXPORT char* brek_goals_open_json(void);

/* The newest `limit` messages between agents (at least 1) as a JSON array
 * ("[]" when they cannot be read). Free with brek_free_string. */
BREK_EXPORT char* brek_messages_recent_json(int32_t limit);

#ifdef __cplusplus
}
#endif

#endif
