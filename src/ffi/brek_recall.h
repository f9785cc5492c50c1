/* Recall hints as the user sees them: opening an item that a hint in a
 * session's chat points at; and the start of the embedding engine with the
 * background work that needs it (the topic labels). */
#ifndef BREK_RECALL_H
#define BREK_RECALL_H

#include "brek_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The hinted item {"body","meta","title"} of a store ("memory", "journal",
 * "goal", "research" or "rule") for the user's application, recorded as
 * opened by the user in that session's hints; {"error": "unknown store"} or
 * {"error": message} otherwise. Never null; release with brek_free_string. */
BREK_EXPORT char* brek_recall_open_json(int64_t session_id, const char* store, int64_t item_id);

/* Starts the shared text-embedding engine with its default model, then (also
 * when the engine did not come up) the re-embedding after a model change and
 * the topic tagging worker. May be called again; each service starts once. */
BREK_EXPORT void brek_embed_init(void);

#ifdef __cplusplus
}
#endif

#endif
