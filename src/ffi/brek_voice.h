/* Voice: the entry for a voice tool call carried here from another machine
 * of the fleet, and owner references. */
#ifndef BREK_VOICE_H
#define BREK_VOICE_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The voice list and the voice switch are in brek_models.h. */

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
