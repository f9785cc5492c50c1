/* Scheduled tasks for the settings window and the Today page, the phone
 * link's status and test call, and the "@brek" channel feed. */
#ifndef BREK_SCHEDULE_H
#define BREK_SCHEDULE_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 the task was finished; 0 no active task with that id; -1 the database failed. */
BREK_EXPORT int32_t brek_schedule_remove(int64_t task_id);
/* paused non-zero pauses, zero resumes (and releases a script an agent asked
 * for). 1 changed; 0 nothing to do; -1 the database failed. */
BREK_EXPORT int32_t brek_schedule_set_paused(int64_t task_id, int32_t paused);
/* {"next_run":T,"ok":true} or {"error":E,"ok":false}; null text counts as empty. */
BREK_EXPORT char* brek_schedule_set_when(int64_t task_id, const char* when_text);
/* JSON arrays: active tasks for the settings window; today's tasks for the Today page. */
BREK_EXPORT char* brek_schedule_settings_json(void);
BREK_EXPORT char* brek_schedule_today_json(void);

/* The phone link: {"alert_token",...,"paired"} for the phone settings page. */
BREK_EXPORT char* brek_phone_status_json(void);
/* Rings the phone from Settings; the outcome as JSON. Blocks up to about 45 s. */
BREK_EXPORT char* brek_phone_test_call(void);

/* Adds a message to the "@brek" channel; its id, or -1 (missing or unreadable
 * direction or text, or a database failure). from_session may be null. */
BREK_EXPORT int64_t brek_inbox_append(const char* direction, const char* from_session, const char* text);
/* The newest messages, oldest first, as a JSON array; limit <= 0 reads 200. */
BREK_EXPORT char* brek_channel_feed_json(int64_t limit);
/* Told (channel, direction) after each new message, on the appending thread;
 * the strings are borrowed for the call. Null removes the listener. */
typedef void (*BrekChannelListener)(const char* channel, const char* direction);
BREK_EXPORT void brek_set_channel_listener(BrekChannelListener listener);

#ifdef __cplusplus
}
#endif

#endif
