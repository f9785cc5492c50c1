/* What the core read from the agents' own transcripts: how full a session's
 * context is, the context-window size of a model, and the files a session
 * changed. */
#ifndef BREK_TRANSCRIPTS_H
#define BREK_TRANSCRIPTS_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A session's context usage, filled by brek_session_usage into a record the caller owns. */
typedef struct SessionUsage {
    int64_t tokens;      /* tokens in the agent's context */
    int64_t window;      /* the context window in tokens */
    double percent;      /* the fill the agent reported, as a fraction; meaningful when has_percent is 1 */
    double updated_at;   /* seconds since 1970 when the usage was recorded */
    uint8_t has_percent; /* 1 when percent holds a reported value */
} SessionUsage;

/* Copies the last usage recorded for the session row: 1; 0 (record untouched) when none or a null record. */
BREK_EXPORT uint8_t brek_session_usage(int64_t id, SessionUsage* record);

/* The context window in tokens of an agent's model (null texts count as empty); a reported
 * window (reported > 0) of 1000 or more is taken as it is. */
BREK_EXPORT int64_t brek_context_window(const char* agent_kind, const char* model, int64_t reported);

/* The files the session changed, summed per file, as {"files":[...]}; null when it has no
 * central-stream session or on failure. Release with brek_free_string. */
BREK_EXPORT char* brek_file_changes(int64_t id);

/* The number of distinct files the session changed; 0 when none or on failure. */
BREK_EXPORT int64_t brek_file_changes_count(int64_t id);

#ifdef __cplusplus
}
#endif

#endif
