/* The idle watch's figures and the application's on-device chat model, which
 * the subagent tool runs on. */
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

/* The application's chat model. ready: 1 when the model is loaded. load: the
 * model folder, 0 on success. chat: the messages as a JSON array of
 * {"content","role"} and the most tokens to generate; a new C string the core
 * releases with free_text at once, or null on failure. A null chat empties
 * the slot (no model: the subagent tool says it cannot load one). */
typedef int32_t (*BrekMlxReadyFn)(void);
typedef int32_t (*BrekMlxLoadFn)(const char* folder);
typedef char* (*BrekMlxChatFn)(const char* messages_json, int32_t max_tokens);
typedef void (*BrekMlxFreeFn)(char* text);
BREK_EXPORT void brek_set_mlx_fns(BrekMlxReadyFn ready, BrekMlxLoadFn load, BrekMlxChatFn chat,
                                  BrekMlxFreeFn free_text);

/* 1 when the application's general language model is loaded, else 0. */
BREK_EXPORT int32_t brek_mlx_is_ready(void);
/* Loads the model from a folder: 0 on success, -1 otherwise (also for null). */
BREK_EXPORT int32_t brek_mlx_load(const char* folder);

#ifdef __cplusplus
}
#endif

#endif
