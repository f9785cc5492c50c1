/* Agent sessions as the application acts on them: the fleet's sidebar, resuming
 * and closing a session, a project's Manager, and the user's answer to a
 * Manager promotion an agent asked for. */
#ifndef BREK_SESSION_TOOLS_H
#define BREK_SESSION_TOOLS_H

#include "brek_common.h"
#include "brek_mcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* {"self": name, "groups": [...], "unreadable": ...}; free with brek_free_string. */
BREK_EXPORT char* brek_fleet_sidebar(void);
/* Relaunches a registered session with its agent's conversation: the answer
 * JSON, or {"error": "..."}. */
BREK_EXPORT char* brek_resume_session_by_id(int64_t session_id);
/* Closes a session (the application's own close: no Manager rule): the answer
 * JSON, or {"error": "..."}. */
BREK_EXPORT char* brek_close_session_by_id(int64_t session_id);
/* {"session", "machine", "id", "display"} of the project's current Manager, or
 * null when it has none (or the name is absent or not UTF-8). */
BREK_EXPORT char* brek_resolve_project_manager(const char* project_name);
/* Makes the session of that name on that machine its project's sole Manager;
 * its id, or -1 when no such session exists or an argument is invalid. */
BREK_EXPORT int64_t brek_promote_project_manager(const char* tmux_name, const char* machine_id);

/* How the core asks the user to confirm a promotion an agent asked for: called
 * with the action "confirm_promotion" and {"token", "question", "caller",
 * "target"}; the application shows the question and later calls
 * brek_answer_promotion. Null uninstalls it (promotions are then refused). */
BREK_EXPORT void brek_set_promotion_ask_fn(BrekAppCallback fn);
/* The user's answer (1 yes, 0 no) to the question with this token: the
 * application's answer to the promotion, or a JSON refusal for a token that is
 * unknown, used or older than 120 s. */
BREK_EXPORT char* brek_answer_promotion(const char* token, int32_t yes);

#ifdef __cplusplus
}
#endif

#endif
