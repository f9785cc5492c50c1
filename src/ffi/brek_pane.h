/* Delivery to agents' panes, the user's decisions, receipts and the phone:
 * starting the delivery workers, the application's consent asks ("Mac asks"),
 * the user's own answers and receipt reports, and the phone's push sender. */
#ifndef BREK_PANE_H
#define BREK_PANE_H

#include "brek_common.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a delivery worker for every open agent session (the hub's start does
 * the same, and closes the human-gate rows the gate no longer waits for).
 * Safe to call again. */
BREK_EXPORT void brek_pane_delivery_start(void);
/* Starts the worker of one session unless it runs. */
BREK_EXPORT void brek_session_delivery_ensure(int64_t session_id, const char* tmux_name, const char* machine);

/* The app's APNs sender: compact JSON request in, a malloc'd JSON answer
 * ({"status": HTTP status, "reason": text}) or null out; the core frees it. */
typedef char* (*BrekApnsFn)(const char* request);
BREK_EXPORT void brek_set_apns_fn(BrekApnsFn fn);

/* Mac asks. `presence` is "active", "idle" or "locked" (null: "active"). */
BREK_EXPORT bool brek_mac_ask_open(const char* id, const char* title, const char* question, const char* presence,
                                   bool phone_voice);
/* Bit 0: sent to the phone now; bit 1: opened to voice now. */
BREK_EXPORT int32_t brek_mac_ask_reroute(const char* id, const char* presence, bool phone_voice);
BREK_EXPORT void brek_mac_ask_close(const char* id, const char* answer, const char* by);
/* {"open": true} or {"open": false, "answer": .., "by": ..}. Free with brek_free_string. */
BREK_EXPORT char* brek_mac_ask_state(const char* id);
/* Whether the spoken line answered a Mac ask. */
BREK_EXPORT bool brek_mac_ask_spoken(const char* line);
/* This computer's name for the phone. Free with brek_free_string. */
BREK_EXPORT char* brek_tailnet_name(void);

/* The user's answer given in the app: "approve" or "deny". Answers
 * {"status": "taken"|"closed"|"open", ...} as the phone's answer route does,
 * with "code" the HTTP-style status. Free with brek_free_string. */
BREK_EXPORT char* brek_decision_answer(const char* id, const char* answer);
/* The open decisions as a JSON array. Free with brek_free_string. */
BREK_EXPORT char* brek_decisions_open_json(void);

/* A receipt report seen in the app: {"key", "state", "device"}; answers
 * {"code": status, ...reply}. Free with brek_free_string. */
BREK_EXPORT char* brek_receipt_report(const char* json);

/* Appends the result of a test call placed from Settings to the test-call log. */
BREK_EXPORT void brek_phone_log_test_call(const char* result);

#ifdef __cplusplus
}
#endif

#endif
