/* Session names: free tmux names and display-name renames. */
#ifndef BREK_SESSIONS_H
#define BREK_SESSIONS_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A free tmux name on the machine for the base name; null on a bad argument or failure. */
BREK_EXPORT char* brek_next_tmux_name(const char* machine_id, const char* base);

/* Sets a session's display name as the user's choice: 0, or -1 on a bad name or failure. */
BREK_EXPORT int32_t brek_rename_tmux_session(int64_t id, const char* display_name);

/* Names a session automatically unless someone chose its name: 1 changed, 0 not, -1 bad name or failure. */
BREK_EXPORT int32_t brek_auto_rename_tmux_session(int64_t id, const char* display_name);

/* One live tmux session of a machine, filled by the caller. */
typedef struct BrekReconcileInput {
    const char* name;          /* tmux session name (required) */
    uint8_t is_attached_in_app;
    uint8_t is_attached_in_tmux;
    const char* cwd;           /* or null */
    const char* native_id;     /* "$" and digits, else ignored; or null */
    int64_t tmux_created_at;   /* seconds; <= 0 unknown */
    int64_t runtime_session_id; /* <= 0 unknown */
} BrekReconcileInput;

/* One resolved live session: its tmux name and the row that now stands for it. */
typedef struct BrekReconcileOutput {
    char* name;
    int64_t id;
} BrekReconcileOutput;

/* The launch clean-up of the session registry: the number of stale rows closed, or -1. */
BREK_EXPORT int64_t brek_cleanup_stale_tmux_sessions(void);

/* Reconciles the registry with a machine's live tmux sessions; null with *out_count 0 on bad input or failure.
 * Release the result with brek_free_reconcile_output. */
BREK_EXPORT BrekReconcileOutput* brek_reconcile_tmux_machine(const char* machine_id, const BrekReconcileInput* inputs,
                                                             size_t count, size_t* out_count);
BREK_EXPORT void brek_free_reconcile_output(BrekReconcileOutput* outputs, size_t count);

/* The sessions to restore after a shutdown, as a JSON array. */
BREK_EXPORT char* brek_restorable_sessions(void);

#ifdef __cplusplus
}
#endif

#endif
