/* Mail pull inboxes for the Settings window: turning the top-level Manager's
 * Gmail inbox on and off, its interval and sender filters, and the list of
 * active inboxes. */
#ifndef BREK_PULL_INBOX_H
#define BREK_PULL_INBOX_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Carries out one settings request (JSON: {"action": "on"|"off"|"every"|"filters", ...}).
 * Null counts as empty text. Answers {"ok": bool, "text": string}. Free with brek_free_string. */
BREK_EXPORT char* brek_pull_inbox_settings(const char* request);

/* The active inboxes as a JSON array of inbox objects ("[]" when they cannot
 * be read). Free with brek_free_string. */
BREK_EXPORT char* brek_pull_inboxes_json(void);

#ifdef __cplusplus
}
#endif

#endif
