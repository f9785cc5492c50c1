// The terminal family of the flat interface: a handle owns one child on a
// pseudo-terminal, the emulator fed with its output, and the terminal's row in
// the session log. The emulator lives behind the handle's terminal lock; the
// pseudo-terminal's descriptor and exit status need none (they never change,
// or change atomically), so reads and writes run beside snapshots.

#include "brek_terminal.h"

#include "base/log.h"
#include "base/text.h"
#include "ffi/conventions.h"
#include "ffi/log_sink.h"
#include "ffi/terminal_handle.h"
#include "pty/pty.h"
#include "terminal/terminal.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session_log/terminal_log.h"

namespace {

constexpr std::string_view kTarget = "brek_core::ffi";

// The terminal's row in the session log. A handle whose log could not be
// started (no database) runs without one: brek_session_id gives null and
// brek_session_db_id -1.
struct SessionLogRow {
    std::string session_uuid;
    int64_t id = -1;
    brek::session_log::SessionLogger logger;
};

struct SessionLogStart {
    std::string shell;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::optional<std::string> cwd;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;
    std::optional<int64_t> tmux_session_id;
};

std::optional<SessionLogRow> session_log_start_hook(const SessionLogStart& s) {
    auto logger = brek::session_log::start_session(s.shell, s.cols, s.rows, s.cwd, s.project_name, s.project_path,
                                                    s.tmux_session_id);
    if (!logger) {
        brek::log::warn(kTarget, "session_log: start_session failed: {}", logger.error().message);
        return std::nullopt;
    }
    SessionLogRow row{logger->session_uuid, logger->id, std::move(*logger)};
    return row;
}

void session_log_end_hook(const SessionLogRow& row, std::optional<int32_t> exit_code) { row.logger.end_session(exit_code); }

}  // namespace

struct BrekTerminal {
    std::optional<SessionLogRow> session_log;
    brek::pty::Pty pty;
    std::mutex terminal_lock;
    brek::terminal::Terminal emulator;
    uint16_t cols;
    uint16_t rows;
    std::mutex session_name_lock;
    std::optional<std::string> session_name;
    std::atomic<bool> ended{false};

    BrekTerminal(brek::pty::Pty p, uint16_t c, uint16_t r) : pty(std::move(p)), emulator(c, r), cols(c), rows(r) {}
};

namespace {

using brek::ffi::arg_text;
using brek::ffi::guard;

std::string spawn_hint(const std::error_code& error) {
    switch (error.value()) {
        case EAGAIN:
            return "EAGAIN: process table full for this user (ulimit -u; zombies count) or no free pty "
                   "(/proc/sys/kernel/pty/max)";
        case EMFILE: return "EMFILE: this process has too many open files";
        case ENFILE: return "ENFILE: the system file table is full";
        case ENOMEM: return "ENOMEM: not enough memory to fork";
        case ENOENT: return "ENOENT: the shell or command binary does not exist";
        case EACCES: return "EACCES: the shell or command binary is not executable";
        default: return "see errno above";
    }
}

std::string escaped_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
                else out.push_back(c);
        }
    }
    return out + "\"";
}

std::string error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// The account's login shell: what a new terminal runs when the caller names none.
std::string account_shell() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/' &&
                                                   ::access(pw->pw_shell, X_OK) == 0)
        return pw->pw_shell;
    return "/bin/sh";
}

std::optional<std::string> current_folder() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    std::string text = dir.string();
    if (!brek::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

FfiColor to_ffi(const brek::grid::Color& c) {
    using Kind = brek::grid::Color::Kind;
    switch (c.kind) {
        case Kind::Named: return {BREK_COLOR_NAMED, static_cast<uint8_t>(c.v0 & 15), 0, 0};
        case Kind::Indexed: return {BREK_COLOR_INDEXED, c.v0, 0, 0};
        case Kind::Rgb: return {BREK_COLOR_RGB, c.v0, c.v1, c.v2};
        case Kind::Default: break;
    }
    return {BREK_COLOR_DEFAULT, 0, 0, 0};
}

constexpr FfiCell kBlankCell{32, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, 0};

// One stored row into `cols` records; columns past the stored length are blank.
void copy_row(const brek::grid::Row& row, size_t cols, FfiCell* out) {
    const size_t stored = std::min(row.size(), cols);
    for (size_t c = 0; c < stored; ++c) {
        const auto& cell = row[c];
        out[c] = FfiCell{static_cast<uint32_t>(cell.codepoint),
                         to_ffi(cell.fg),
                         to_ffi(cell.bg),
                         cell.flags.bits,
                         cell.wide,
                         0,
                         cell.hyperlink};
    }
    for (size_t c = stored; c < cols; ++c) out[c] = kBlankCell;
}

std::optional<std::string> session_name_of(BrekTerminal* t) {
    std::lock_guard lock(t->session_name_lock);
    return t->session_name;
}

// The exit status for the session log: the cached code, else one look without
// waiting; nothing while the child still runs or when the look fails.
std::optional<int32_t> settled_exit_code(BrekTerminal* t) {
    auto status = t->pty.try_wait();
    if (!status || !*status) return std::nullopt;
    return static_cast<int32_t>(**status);
}

void end_session_once(BrekTerminal* t) {
    bool expected = false;
    if (!t->ended.compare_exchange_strong(expected, true)) return;
    if (!t->session_log) return;
    session_log_end_hook(*t->session_log, settled_exit_code(t));
}

BrekTerminal* make_handle(brek::pty::IoResult<brek::pty::Pty> spawned, const std::string& what_failed, uint16_t cols,
                          uint16_t rows, SessionLogStart log_start) {
    if (!spawned) {
        brek::log::error(kTarget, "pty spawn failed for {}: {} — {}", what_failed, error_text(spawned.error()),
                         spawn_hint(spawned.error()));
        return nullptr;
    }
    auto* term = new BrekTerminal(std::move(*spawned), cols, rows);
    log_start.cols = cols;
    log_start.rows = rows;
    term->session_log = session_log_start_hook(log_start);
    return term;
}

}  // namespace

std::string brek::ffi::read_emulator_locked(BrekTerminal* term, EmulatorReader read) {
    if (!term || !read) return {};
    std::lock_guard lock(term->terminal_lock);
    return read(term->emulator);
}

extern "C" {

BREK_EXPORT BrekTerminal* brek_new(const char* shell, uint16_t cols, uint16_t rows) {
    return guard([&]() -> BrekTerminal* {
        brek::ffi::ensure_log_sink();
        std::string path = arg_text(shell).value_or("");
        if (path.empty()) path = account_shell();
        SessionLogStart log_start{path, 0, 0, current_folder(), std::nullopt, std::nullopt, std::nullopt};
        return make_handle(brek::pty::Pty::spawn(path, cols, rows), "shell " + escaped_quoted(path), cols, rows,
                           std::move(log_start));
    });
}

BREK_EXPORT BrekTerminal* brek_new_cmd(const char* cmd, const char* const* argv, size_t argc, const char* cwd,
                                       uint16_t cols, uint16_t rows, const char* project_name,
                                       const char* project_path, int64_t tmux_session_id) {
    return guard([&]() -> BrekTerminal* {
        brek::ffi::ensure_log_sink();
        auto program = arg_text(cmd);
        if (!program) return nullptr;
        std::vector<std::string> args;
        if (argv)
            for (size_t i = 0; i < argc; ++i)
                if (auto a = arg_text(argv[i])) args.push_back(std::move(*a));
        auto dir = arg_text(cwd);
        SessionLogStart log_start{*program,
                                  0,
                                  0,
                                  dir,
                                  arg_text(project_name),
                                  arg_text(project_path),
                                  tmux_session_id > 0 ? std::optional<int64_t>(tmux_session_id) : std::nullopt};
        return make_handle(brek::pty::Pty::spawn_cmd(*program, args, dir, cols, rows), escaped_quoted(*program), cols, rows,
                           std::move(log_start));
    });
}

BREK_EXPORT void brek_free(BrekTerminal* term) {
    guard([&] {
        if (!term) return;
        end_session_once(term);
        // Destroying the handle releases the emulator, then the pseudo-terminal
        // (which reaps an ended child or hangs up a running one, then closes the
        // master), then the session log and the name.
        delete term;
    });
}

BREK_EXPORT void brek_process(BrekTerminal* term, const uint8_t* bytes, size_t len) {
    guard([&] {
        if (!term || !bytes || len == 0) return;
        std::vector<brek::terminal::PendingNotify> notes;
        {
            std::lock_guard lock(term->terminal_lock);
            term->emulator.process(std::span(bytes, len));
            notes = term->emulator.take_notifications();
        }
        if (notes.empty()) return;
        // The notify-user routing of the agent tools takes these once it is
        // linked in; until then each notification is recorded in the log.
        const std::string session = session_name_of(term).value_or("unknown");
        for (const auto& n : notes)
            brek::log::info(kTarget, "notification from {} (key brek.osc.{}.{}): {} — {}", session, session, n.title,
                            n.title, n.body);
    });
}

BREK_EXPORT void brek_snapshot(BrekTerminal* term, FfiCell* cells, size_t capacity, FfiCursor* cursor) {
    guard([&] {
        if (!term || !cells || !cursor) return;
        std::lock_guard lock(term->terminal_lock);
        const auto& grid = term->emulator.grid();
        const size_t cols = grid.cols();
        const size_t offset = grid.display_offset();
        if (cols > 0) {
            const size_t rows = std::min(capacity / cols, grid.rows());
            for (size_t i = 0; i < rows; ++i) copy_row(grid.view_row(i), cols, cells + i * cols);
        }
        const auto c = term->emulator.cursor();
        cursor->row = static_cast<uint32_t>(c.row);
        cursor->col = static_cast<uint32_t>(c.col);
        cursor->visible = (offset == 0 && c.visible) ? 1 : 0;
    });
}

BREK_EXPORT size_t brek_scrollback_snapshot(BrekTerminal* term, size_t max_rows, FfiCell* cells, size_t capacity) {
    return guard([&]() -> size_t {
        if (!term || !cells || max_rows == 0) return 0;
        std::lock_guard lock(term->terminal_lock);
        const auto& grid = term->emulator.grid();
        const size_t cols = grid.cols();
        if (cols == 0) return 0;
        const size_t n = std::min({grid.scrollback_len(), capacity / cols, max_rows});
        // Output row k is the k-th of the n history rows nearest the screen,
        // oldest first; scrollback_row counts upwards from the screen.
        for (size_t k = 0; k < n; ++k) copy_row(*grid.scrollback_row(n - 1 - k), cols, cells + k * cols);
        return n;
    });
}

BREK_EXPORT uint64_t brek_cols(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->cols;
    });
}

BREK_EXPORT uint64_t brek_rows(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->rows;
    });
}

BREK_EXPORT void brek_resize(BrekTerminal* term, uint16_t cols, uint16_t rows) {
    guard([&] {
        if (!term) return;
        // A failed window-size request only means the child keeps its old size
        // until the next one; the grid follows the caller either way.
        (void)term->pty.resize(cols, rows);
        std::lock_guard lock(term->terminal_lock);
        term->cols = cols;
        term->rows = rows;
        term->emulator.resize(cols, rows);
    });
}

BREK_EXPORT void brek_scroll_up(BrekTerminal* term, uint32_t lines) {
    guard([&] {
        if (!term) return;
        std::lock_guard lock(term->terminal_lock);
        term->emulator.scroll_display_up(lines);
    });
}

BREK_EXPORT void brek_scroll_down(BrekTerminal* term, uint32_t lines) {
    guard([&] {
        if (!term) return;
        std::lock_guard lock(term->terminal_lock);
        term->emulator.scroll_display_down(lines);
    });
}

BREK_EXPORT void brek_scroll_to_bottom(BrekTerminal* term) {
    guard([&] {
        if (!term) return;
        std::lock_guard lock(term->terminal_lock);
        term->emulator.scroll_display_to_bottom();
    });
}

BREK_EXPORT uint64_t brek_display_offset(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->emulator.display_offset();
    });
}

BREK_EXPORT uint64_t brek_scrollback_len(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->emulator.scrollback_len();
    });
}

BREK_EXPORT uint32_t brek_mode(BrekTerminal* term) {
    return guard([&]() -> uint32_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->emulator.mode().bits;
    });
}

BREK_EXPORT char* brek_hyperlink_url(BrekTerminal* term, uint32_t id) {
    return guard([&]() -> char* {
        if (!term || id == 0) return nullptr;
        std::lock_guard lock(term->terminal_lock);
        const std::string_view url = term->emulator.hyperlink_target(id);
        if (url.empty()) return nullptr;
        return brek::ffi::cstring_or_null(std::string(url));
    });
}

BREK_EXPORT void brek_set_default_colors(BrekTerminal* term, uint8_t fg_r, uint8_t fg_g, uint8_t fg_b, uint8_t bg_r,
                                         uint8_t bg_g, uint8_t bg_b) {
    guard([&] {
        if (!term) return;
        std::lock_guard lock(term->terminal_lock);
        term->emulator.set_default_foreground({fg_r, fg_g, fg_b});
        term->emulator.set_default_background({bg_r, bg_g, bg_b});
    });
}

BREK_EXPORT int64_t brek_pty_read(BrekTerminal* term, uint8_t* buf, size_t capacity) {
    return guard([&]() -> int64_t {
        if (!term || !buf) return -1;
        auto n = term->pty.read(std::span(reinterpret_cast<char*>(buf), capacity));
        if (n) return static_cast<int64_t>(*n);
        if (brek::pty::is_would_block(n.error())) return -2;
        // The child side is gone or the descriptor closed: the normal end, not worth a line.
        if (n.error().value() == EIO || n.error().value() == EBADF) return -1;
        brek::log::warn("brek_core::pty", "pty_read: unexpected error: {} (errno={})", n.error().message(),
                        n.error().value());
        return -3;
    });
}

BREK_EXPORT int64_t brek_pty_write(BrekTerminal* term, const uint8_t* bytes, size_t len) {
    return guard([&]() -> int64_t {
        if (!term || !bytes) return -1;
        auto n = term->pty.write_all(std::string_view(reinterpret_cast<const char*>(bytes), len));
        if (!n) return -1;
        return static_cast<int64_t>(*n);
    });
}

BREK_EXPORT int32_t brek_master_fd(BrekTerminal* term) {
    return guard([&]() -> int32_t { return term ? term->pty.master_fd() : -1; });
}

BREK_EXPORT int32_t brek_try_wait(BrekTerminal* term) {
    return guard([&]() -> int32_t {
        if (!term) return -1;
        auto status = term->pty.try_wait();
        if (!status || !*status) return -1;
        return static_cast<int32_t>(**status);
    });
}

BREK_EXPORT uint64_t brek_term_grid_heap_bytes(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        return term->emulator.grid_heap_bytes();
    });
}

BREK_EXPORT uint64_t brek_term_grid_max_rows(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        // The main grid may hold its screen plus the history limit; the
        // alternate screen keeps no history.
        uint64_t rows = term->emulator.rows() + brek::grid::kScrollbackLimit;
        if (term->emulator.alt_screen_active()) rows += term->emulator.rows();
        return rows;
    });
}

BREK_EXPORT uint64_t brek_term_grid_rows_used(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        std::lock_guard lock(term->terminal_lock);
        // While the alternate screen is up, the main grid is set aside with
        // its history; the active grid then holds just the alternate screen.
        const auto& active = term->emulator.grid().storage();
        uint64_t used = active.used;
        if (term->emulator.alt_screen_active()) used += term->emulator.rows();
        return used;
    });
}

BREK_EXPORT void brek_terminal_set_session(BrekTerminal* term, const char* name) {
    guard([&] {
        if (!term) return;
        auto text = arg_text(name);
        std::lock_guard lock(term->session_name_lock);
        if (text && !text->empty()) term->session_name = std::move(*text);
        else term->session_name.reset();
    });
}

BREK_EXPORT char* brek_session_id(BrekTerminal* term) {
    return guard([&]() -> char* {
        if (!term || !term->session_log) return nullptr;
        return brek::ffi::cstring_or_null(term->session_log->session_uuid);
    });
}

BREK_EXPORT int64_t brek_session_db_id(BrekTerminal* term) {
    return guard([&]() -> int64_t { return (term && term->session_log) ? term->session_log->id : -1; });
}

BREK_EXPORT char* brek_working_dir(BrekTerminal* term) {
    return guard([&]() -> char* {
        if (!term) return nullptr;
        std::lock_guard lock(term->terminal_lock);
        return brek::ffi::cstring_or_null(term->emulator.working_directory());
    });
}

BREK_EXPORT void brek_end_session(BrekTerminal* term) {
    guard([&] {
        if (term) end_session_once(term);
    });
}

BREK_EXPORT size_t brek_take_responses(BrekTerminal* term, uint8_t* buf, size_t capacity) {
    return guard([&]() -> size_t {
        if (!term || !buf || capacity == 0) return 0;
        std::string replies;
        {
            std::lock_guard lock(term->terminal_lock);
            replies = term->emulator.take_responses();
        }
        const size_t n = std::min(replies.size(), capacity);
        std::memcpy(buf, replies.data(), n);
        return n;
    });
}

}  // extern "C"
