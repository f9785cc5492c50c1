/* Goals and journal at work: the user's moves on a goal card, the reminder
 * sweep, the journal page and project states, the core brief file and the
 * daily digest with the application's digest model. */
#ifndef BREK_GOALS_JOURNAL_H
#define BREK_GOALS_JOURNAL_H

#include "brek_common.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user's move on a goal from the application: action "accept", "send_back"
 * or "drop"; note may be null. The goal as stored afterwards as JSON, or
 * {"error": message}. Never null; release with brek_free_string. */
BREK_EXPORT char* brek_goal_user_action(int64_t goal_id, const char* action, const char* note);

/* One sweep of reminders for goals whose owners went quiet; the number sent. */
BREK_EXPORT uint32_t brek_goals_nudge_stale(void);

/* The journal page for a request path (/journal or /journal/<project id>).
 * Never null; release with brek_free_string. */
BREK_EXPORT char* brek_journal_page(const char* path);

/* A project's state {"goals","decisions","open_incidents","latest_chapter"},
 * or {"error": message}. Never null; release with brek_free_string. */
BREK_EXPORT char* brek_journal_project_state(int64_t project_id);

/* The newest beat of every project with beats, newest first, as a JSON array,
 * or {"error": message}. Never null; release with brek_free_string. */
BREK_EXPORT char* brek_journal_digest(void);

/* Writes CORE.md into the folder (UTF-8 path). Null or invalid text does nothing. */
BREK_EXPORT void brek_core_brief_write(const char* folder);

/* Starts the keeper of CORE.md in the Manager's home folder (once a process;
 * later calls ask for a refresh). */
BREK_EXPORT void brek_core_brief_start(void);

/* The application's digest model slot. ready: 1 when loaded. load: the model
 * folder, 1 on success. generate: a new C string the core releases with
 * free_text (null or "" when there is nothing). */
typedef int (*BrekDigestReadyFn)(void);
typedef int (*BrekDigestLoadFn)(const char* folder);
typedef char* (*BrekDigestGenerateFn)(const char* prompt, uint32_t max_tokens);
typedef void (*BrekDigestFreeFn)(char* text);
BREK_EXPORT void brek_set_digest_model_fns(BrekDigestReadyFn ready, BrekDigestLoadFn load,
                                           BrekDigestGenerateFn generate, BrekDigestFreeFn free_text);

/* Builds the day's digest for the local day starting at day_start (Unix
 * seconds): {"highlights": n} or {"error": message}. Never null; release with
 * brek_free_string. */
BREK_EXPORT char* brek_daily_digest_build(double day_start);

#ifdef __cplusplus
}
#endif

#endif
