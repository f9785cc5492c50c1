/* The on-device language model the application hosts: the application hands
 * the core its chat entry and the matching release, which the core calls for
 * one chat completion at a time. */
#ifndef BREK_LOCAL_CHAT_H
#define BREK_LOCAL_CHAT_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Chat messages as JSON text ([{"content":...,"role":...}, ...]) and the most
 * tokens to generate in; a newly allocated answer, or null on failure, out. */
typedef char* (*BrekMlxChatFn)(const char* messages_json, int32_t max_tokens);
/* Releases an answer the chat function returned. */
typedef void (*BrekMlxFreeFn)(char* answer);

/* Registers both (null for either uninstalls them); a later call replaces them. */
BREK_EXPORT void brek_set_mlx_chat_fn(BrekMlxChatFn chat, BrekMlxFreeFn release);

#ifdef __cplusplus
}
#endif

#endif
