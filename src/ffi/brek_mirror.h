/* Terminal mirroring: the application registers each terminal it shows under
 * its session name (usually the tmux session name), feeds it the terminal's
 * output and binds it to the terminal handle, so that the companion phone and
 * other computers can follow the screen, type into it and resize it.
 *
 * Every function may be called from any thread. A null or invalid session
 * name, a null buffer, an empty buffer and a null function are ignored.
 *
 * Callbacks and the mirror's lock. The grid-changed, phone-attached and
 * phone-connected functions are called on a core thread WHILE THE MIRROR'S
 * LOCK IS HELD, so that they are ordered with every other mirror operation.
 * They must return quickly and must not call any brek_mirror_* function,
 * neither directly nor by waiting for another thread that does: a direct call
 * is refused (it does nothing, brek_mirror_is_phone_attached answers 0) and
 * logged, and a call made by a thread they wait for would deadlock. Hand the
 * event to your own queue (for example the main thread's) and return. The
 * attach callback is the exception: it runs with no mirror lock held and may
 * call brek_mirror_set_prior_id and the others.
 *
 * The terminal callbacks that brek_mirror_set_callbacks_to_terminal installs
 * hold the handle without owning it: unregister the session (or bind it to
 * another handle) before releasing the handle with brek_free. */
#ifndef BREK_MIRROR_H
#define BREK_MIRROR_H

#include "brek_common.h"
#include "brek_terminal.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*BrekMirrorGridChangedFn)(void* context, uint16_t cols, uint16_t rows);
typedef void (*BrekMirrorFlagFn)(void* context, bool flag);
typedef void (*BrekMirrorAttachFn)(const char* session_name);

/* Registers the session, replacing an earlier registration of the same name
 * together with its callbacks. Null or invalid machine is "local", null or
 * invalid project the empty text. */
BREK_EXPORT void brek_mirror_register(const char* session_name, const char* machine, const char* project,
                                      uint16_t cols, uint16_t rows);
BREK_EXPORT void brek_mirror_unregister(const char* session_name);
/* Null or invalid clears the tmux name. */
BREK_EXPORT void brek_mirror_set_tmux_name(const char* session_name, const char* tmux_name);
/* The session id this session had before; both texts are required. */
BREK_EXPORT void brek_mirror_set_prior_id(const char* session_name, const char* prior_id);
BREK_EXPORT void brek_mirror_feed_pty_bytes(const char* session_name, const uint8_t* bytes, size_t len);
BREK_EXPORT void brek_mirror_emit_image(const char* session_name, const uint8_t* jpeg, size_t len, uint32_t width,
                                        uint32_t height);
/* 1 while a phone is attached to the session, else 0. */
BREK_EXPORT uint8_t brek_mirror_is_phone_attached(const char* session_name);
/* The registration of a session a pane shows, as the mesh lists it
 * ({"session_id", "tmux_name", "machine", "project", ...}); null when the
 * session is not registered. Release with brek_free_string. */
BREK_EXPORT char* brek_mirror_terminal_json(const char* session_name);
/* The user works on this computer in the session; the pane's current size. */
BREK_EXPORT void brek_mirror_mark_mac_active(const char* session_name, uint16_t cols, uint16_t rows);

/* Binds a registered session to a terminal handle: a client's keystrokes go
 * to the handle's pseudo-terminal, its size changes resize the handle as
 * brek_resize does, and a newly attached client gets the screen as one stream
 * of escape sequences. Nothing is stored for a name that is not registered,
 * and registering again drops the binding. */
BREK_EXPORT void brek_mirror_set_callbacks_to_terminal(const char* session_name, BrekTerminal* term);

/* See the note on callbacks above: these run under the mirror's lock. */
BREK_EXPORT void brek_mirror_set_grid_changed_callback(const char* session_name, void* context,
                                                       BrekMirrorGridChangedFn fn);
BREK_EXPORT void brek_mirror_set_phone_attached_callback(const char* session_name, void* context,
                                                         BrekMirrorFlagFn fn);
BREK_EXPORT void brek_mirror_set_phone_connected_callback(const char* session_name, void* context,
                                                          BrekMirrorFlagFn fn);

/* The application's one attach callback (a phone asks to attach to the named
 * session); null clears it. Runs with no mirror lock held. */
BREK_EXPORT void brek_mirror_set_attach_callback(BrekMirrorAttachFn fn);

/* The JSON setters replace what the previous call set; null sets the empty
 * map or list. Text that is not UTF-8 does nothing; JSON of the wrong shape
 * is logged and leaves the earlier state in place. */
/* {"session name": last-activity time, ...} */
BREK_EXPORT void brek_mirror_set_activity_json(const char* json);
/* {"row id": last-activity time, ...}; keys that are not positive integers are dropped. */
BREK_EXPORT void brek_mirror_set_activity_by_id_json(const char* json);
/* [{"session_id", "machine", "display_name", "machine_label", "project_group", "machine_color"}, ...] */
BREK_EXPORT void brek_mirror_set_active_metadata_json(const char* json);
/* Terminal descriptions of sessions that exist but are not open in a pane. */
BREK_EXPORT void brek_mirror_set_detached_sessions_json(const char* json);

#ifdef __cplusplus
}
#endif

#endif
