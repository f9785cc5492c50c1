/* Helpers and specialists: the list the application shows, their briefings,
 * the application's session starter and change notice, deleting a specialist,
 * and the idle rest of helper sessions. Strings are freed with brek_free_string. */
#ifndef BREK_HELPERS_H
#define BREK_HELPERS_H

#include "brek_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A JSON array, one compact object per helper (on or off). */
BREK_EXPORT char* brek_helpers_json(void);

/* The session starter: given a helper id, 0 (not started), n (session n was
 * running) or -n (session n just started or woken). Null empties the slot. */
typedef int64_t (*brek_helper_ensure_fn)(const char* helper_id);
BREK_EXPORT void brek_set_helper_ensure_fn(brek_helper_ensure_fn fn);
/* Called after a specialist was made, so the application reloads its lists. */
typedef void (*brek_helpers_changed_fn)(void);
BREK_EXPORT void brek_set_helpers_changed_fn(brek_helpers_changed_fn fn);

/* The helper's briefing stamped with the build; null for an unknown helper. */
BREK_EXPORT char* brek_helper_briefing(const char* helper_id, const char* build);
/* Brek's helpers block for a JSON array of the ids of helpers that are on. */
BREK_EXPORT char* brek_helpers_brek_block(const char* ids_json);

/* The empty text when the specialist's files were removed, else the reason. */
BREK_EXPORT char* brek_specialist_delete(const char* id);

/* One idle pass over helper sessions; protected ids as a JSON array of integers. */
BREK_EXPORT char* brek_helpers_rest_idle(const char* protected_ids_json);

#ifdef __cplusplus
}
#endif

#endif
