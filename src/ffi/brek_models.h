/* The on-device services and the voice state the application hands the core:
 * the local voice service's user unit, the punctuation model's input, the
 * voice list and cue pair that phones read, and the voice log. */
#ifndef BREK_MODELS_H
#define BREK_MODELS_H

#include "brek_common.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs or updates the local voice service from `resources` (the folder of
 * the shipped files) and runs it as the user unit brek-local-voice.service
 * with these settings; tembra_voice and tembra_models may be empty. True on
 * success; on false the caller runs the service itself. */
BREK_EXPORT bool brek_local_voice_ensure(const char* resources, const char* voice, const char* language, uint16_t port,
                                         const char* tembra_voice, const char* tembra_models);
/* Stops and disables the local voice unit; its installed files stay. */
BREK_EXPORT bool brek_local_voice_remove(void);

/* The punctuation model's input for a transcript as JSON
 * ({"chunks":[{"ids","widx","words"}…],"words":[…]}), or null before the text
 * embedder has loaded its tokenizer or when the text has no words. Release
 * with brek_free_string. */
BREK_EXPORT char* brek_tembra_punct_inputs(const char* text);

/* The voice list ({"rows":[{"id",…}…],"active":id,…}); false when it is not one. */
BREK_EXPORT bool brek_voices_set_json(const char* json);
/* The application's voice switch: takes a voice id and returns a status word
 * allocated with malloc (the core frees it), or null. Null removes it. */
typedef char* (*BrekVoiceSetFn)(const char* id);
BREK_EXPORT void brek_set_voice_set_fn(BrekVoiceSetFn fn);
/* The active cue pair: the voice and two small WAV files (45 to 524,288 bytes). */
BREK_EXPORT bool brek_voice_cues_set(const char* voice, const char* muted_path, const char* unmuted_path);

/* Appends one line of this kind to the day's voice log; fields is a JSON object. */
BREK_EXPORT void brek_voice_log_append(const char* kind, const char* fields);

#ifdef __cplusplus
}
#endif

#endif
