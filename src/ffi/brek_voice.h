/* Voice: the computer's voices as the app publishes them, the way back when
 * the phone or an agent asks for another one, and the entry for a voice tool
 * call carried here from another machine of the fleet. */
#ifndef BREK_VOICE_H
#define BREK_VOICE_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The app's voice list: a JSON object with `rows` (an array) and `active` (a
 * text). False for null or another shape; nothing changes then. */
BREK_EXPORT bool brek_voices_set_json(const char* json);

/* The app's voice switch: a voice id in; a malloc'd short status word (or
 * null) out, which the core frees. Null uninstalls it. */
typedef char* (*BrekVoiceSetCallback)(const char* voice_id);
BREK_EXPORT void brek_set_voice_set_fn(BrekVoiceSetCallback fn);

/* A JSON-RPC request another machine carried here, from a peer the caller has
 * authenticated: the origin machine's fleet name and the original caller's
 * owner reference as its fleet headers gave them. The answer (free with
 * brek_free_string), or null. */
BREK_EXPORT char* brek_mcp_handle_carried(const char* request, const char* origin_machine, const char* owner_ref);

/* "id:<n>" to the owner reference "<machine>/<tmux id>@<tmux creation>";
 * null when the session has none. Free with brek_free_string. */
BREK_EXPORT char* brek_voice_owner_to_ref(const char* owner);

#ifdef __cplusplus
}
#endif

#endif
