/* The idle watch's figures and the loader of the application's on-device
 * language model, which the subagent tool runs on (its chats go through
 * brek_set_mlx_chat_fn). */
#ifndef BREK_UPKEEP_H
#define BREK_UPKEEP_H

#include "brek_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The idle watch's figures as compact JSON: {"armed","idle_ticks","notified",
 * "open_jobs","sessions_tracked"}. Never null; release with brek_free_string. */
BREK_EXPORT char* brek_watch_stats(void);

/* The application's model loader. ready: 1 when the model is loaded. load:
 * the model folder, 0 on success. Null for either empties the slot (no model:
 * the subagent tool says it cannot load one). */
typedef int32_t (*BrekMlxReadyFn)(void);
typedef int32_t (*BrekMlxLoadFn)(const char* folder);
BREK_EXPORT void brek_set_mlx_load_fns(BrekMlxReadyFn ready, BrekMlxLoadFn load);

/* 1 when the application's general language model is loaded, else 0. */
BREK_EXPORT int32_t brek_mlx_is_ready(void);
/* Loads the model from a folder: 0 on success, -1 otherwise (also for null). */
BREK_EXPORT int32_t brek_mlx_load(const char* folder);

#ifdef __cplusplus
}
#endif

#endif
