/* Terminal handles: one child program on a pseudo-terminal, the emulator that
 * turns its output into a grid of cells with scrollback, and the session-log
 * row of that terminal. The application reads the pseudo-terminal itself,
 * feeds every chunk to brek_process and copies the visible grid with
 * brek_snapshot. Every function accepts a null handle and then returns its
 * neutral result (0, -1, null or nothing). */
#ifndef BREK_TERMINAL_H
#define BREK_TERMINAL_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrekTerminal BrekTerminal;

/* FfiColor.tag values. */
enum {
    BREK_COLOR_DEFAULT = 0,
    BREK_COLOR_NAMED = 1,   /* r = basic colour 0..15 */
    BREK_COLOR_INDEXED = 2, /* r = palette index 0..255 */
    BREK_COLOR_RGB = 3      /* r, g, b */
};

typedef struct FfiColor {
    uint8_t tag;
    uint8_t r;
    uint8_t g;
    uint8_t b;
} FfiColor;

/* FfiCell.flags bits. */
enum {
    BREK_CELL_BOLD = 0x1,
    BREK_CELL_DIM = 0x2,
    BREK_CELL_ITALIC = 0x4,
    BREK_CELL_UNDERLINE = 0x8,
    BREK_CELL_INVERSE = 0x10,
    BREK_CELL_HIDDEN = 0x20,
    BREK_CELL_STRIKETHROUGH = 0x40,
    BREK_CELL_WRAPLINE = 0x80
};

typedef struct FfiCell {
    uint32_t codepoint; /* 32 for a cell past the end of the stored row */
    FfiColor fg;
    FfiColor bg;
    uint16_t flags;
    uint8_t wide; /* 0 normal, 1 wide character, 2 spacer after a wide character */
    uint8_t _pad;
    uint32_t hyperlink; /* 0 none, else 1-based id for brek_hyperlink_url */
} FfiCell;

typedef struct FfiCursor {
    uint32_t row;
    uint32_t col;
    uint8_t visible; /* 0 when hidden by the program or while scrolled back */
} FfiCursor;

/* brek_mode bits. */
enum {
    BREK_MODE_CURSOR_KEYS = 0x1,
    BREK_MODE_AUTO_WRAP = 0x2,
    BREK_MODE_CURSOR_BLINKING = 0x4,
    BREK_MODE_CURSOR_VISIBLE = 0x8,
    BREK_MODE_ALT_SCREEN = 0x10,
    BREK_MODE_BRACKETED_PASTE = 0x20,
    BREK_MODE_MOUSE_PRESS = 0x40,
    BREK_MODE_MOUSE_MOTION = 0x80,
    BREK_MODE_MOUSE_SGR = 0x100,
    BREK_MODE_FOCUS_TRACKING = 0x200,
    BREK_MODE_SYNCHRONIZED_OUTPUT = 0x400
};

/* A login shell ("-l") in the home folder. A null or invalid shell means the
 * account's login shell. Null when the pseudo-terminal cannot be made. */
BREK_EXPORT BrekTerminal* brek_new(const char* shell, uint16_t cols, uint16_t rows);

/* `cmd` with argv[0..argc) (null and invalid entries skipped) in `cwd` (or the
 * inherited folder). Null for a null or invalid cmd or a failed spawn. */
BREK_EXPORT BrekTerminal* brek_new_cmd(const char* cmd, const char* const* argv, size_t argc, const char* cwd,
                                       uint16_t cols, uint16_t rows, const char* project_name,
                                       const char* project_path, int64_t tmux_session_id);

/* Ends the session log if still open, hangs up a child that still runs,
 * releases everything. The caller stops its own reader of the master first. */
BREK_EXPORT void brek_free(BrekTerminal* term);

/* Feeds pseudo-terminal output to the emulator. */
BREK_EXPORT void brek_process(BrekTerminal* term, const uint8_t* bytes, size_t len);

/* Copies the visible rows (whole rows only, at most the screen) into `cells`
 * and fills `cursor`. Allocates nothing. */
BREK_EXPORT void brek_snapshot(BrekTerminal* term, FfiCell* cells, size_t capacity, FfiCursor* cursor);

/* Copies the history rows nearest the screen, oldest first; returns the count. */
BREK_EXPORT size_t brek_scrollback_snapshot(BrekTerminal* term, size_t max_rows, FfiCell* cells, size_t capacity);

BREK_EXPORT uint64_t brek_cols(BrekTerminal* term);
BREK_EXPORT uint64_t brek_rows(BrekTerminal* term);
BREK_EXPORT void brek_resize(BrekTerminal* term, uint16_t cols, uint16_t rows);
BREK_EXPORT void brek_scroll_up(BrekTerminal* term, uint32_t lines);
BREK_EXPORT void brek_scroll_down(BrekTerminal* term, uint32_t lines);
BREK_EXPORT void brek_scroll_to_bottom(BrekTerminal* term);
BREK_EXPORT uint64_t brek_display_offset(BrekTerminal* term);
BREK_EXPORT uint64_t brek_scrollback_len(BrekTerminal* term);
BREK_EXPORT uint32_t brek_mode(BrekTerminal* term);

/* URL of hyperlink `id` (1-based); null for 0, an unknown id or a URL with NUL. */
BREK_EXPORT char* brek_hyperlink_url(BrekTerminal* term, uint32_t id);

/* Default colours reported to programs that ask (OSC 10, 11, 12). */
BREK_EXPORT void brek_set_default_colors(BrekTerminal* term, uint8_t fg_r, uint8_t fg_g, uint8_t fg_b, uint8_t bg_r,
                                         uint8_t bg_g, uint8_t bg_b);

/* One read of the master: > 0 bytes, 0 end of file, -1 pty gone (or null
 * arguments), -2 nothing to read now, -3 another error (logged). */
BREK_EXPORT int64_t brek_pty_read(BrekTerminal* term, uint8_t* buf, size_t capacity);

/* Writes all bytes (as far as the child accepts them); the count or -1. */
BREK_EXPORT int64_t brek_pty_write(BrekTerminal* term, const uint8_t* bytes, size_t len);

BREK_EXPORT int32_t brek_master_fd(BrekTerminal* term);

/* The child's exit code once it has exited; -1 while it runs or when it ended
 * by a signal or cannot be waited for. Never blocks. */
BREK_EXPORT int32_t brek_try_wait(BrekTerminal* term);

BREK_EXPORT uint64_t brek_term_grid_heap_bytes(BrekTerminal* term);
BREK_EXPORT uint64_t brek_term_grid_max_rows(BrekTerminal* term);
BREK_EXPORT uint64_t brek_term_grid_rows_used(BrekTerminal* term);

/* Ties the handle to a tmux session name; null, invalid or empty clears it. */
BREK_EXPORT void brek_terminal_set_session(BrekTerminal* term, const char* name);

/* The session log's id text (free with brek_free_string) and row id. */
BREK_EXPORT char* brek_session_id(BrekTerminal* term);
BREK_EXPORT int64_t brek_session_db_id(BrekTerminal* term);

/* The last working-folder report of the program (OSC 7), empty before any. */
BREK_EXPORT char* brek_working_dir(BrekTerminal* term);

/* Ends the handle's session log early, once; later calls and brek_free do nothing more. */
BREK_EXPORT void brek_end_session(BrekTerminal* term);

/* Drains the replies the emulator owes the program (answers to terminal
 * queries): copies at most `capacity` bytes, discards the rest, returns the count. */
BREK_EXPORT size_t brek_take_responses(BrekTerminal* term, uint8_t* buf, size_t capacity);

/* The pane's output settled: the session capture captures and compares the
 * pane now. 1 when a new snapshot was stored (the pane may then ask for the
 * turn-end confirmation); 0 while the central stream is on, on failure and
 * for missing names. */
BREK_EXPORT uint8_t brek_capture_session(const char* tmux_name, const char* machine_id);
/* Confirms from the newest stored snapshot that the agent's turn ended and
 * announces it; nothing while the central stream is on. */
BREK_EXPORT void brek_confirm_turn_end(const char* tmux_name, const char* machine_id);
/* 1 when the central stream captures sessions itself. */
BREK_EXPORT uint8_t brek_central_stream_enabled(void);
/* A retired idle hook: reads its arguments and answers null. */
BREK_EXPORT char* brek_watch_on_idle(const char* tmux_name, const char* screen_text, double idle_seconds);
/* The private tmux server's socket (~/.brek/tmux/brek; /tmp/.brek/tmux/brek
 * without HOME); null when it cannot be a C string. Release with brek_free_string. */
BREK_EXPORT char* brek_tmux_socket_path(void);
/* Checks and repairs the private socket before tmux runs: 0 in order,
 * 1 linked legacy, 2 linked canonical, 3 revived, 4 no server, 5 split. */
BREK_EXPORT int32_t brek_tmux_ensure_socket(void);

#ifdef __cplusplus
}
#endif

#endif
