// The terminal family of the flat interface: a handle is one terminal
// session of the core (child on a pseudo-terminal, emulator, session-log
// row). These functions check arguments, keep the handle and convert cells
// and results to their C form.

#include "brek_terminal.h"

#include "ambient_detect/ambient_detect.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "snapshot_capture/snapshot_capture.h"
#include "snapshot_capture/turn_end.h"
#include "tmux_socket/tmux_socket.h"
#include "base/log.h"
#include "ffi/conventions.h"
#include "ffi/log_sink.h"
#include "ffi/terminal_handle.h"
#include "terminal/terminal.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kTarget = "brek_core::ffi";

using brek::ffi::arg_text;
using brek::ffi::guard;
using brek::terminal_session::Session;

FfiColor to_ffi(const brek::grid::Color& c) {
    using Kind = brek::grid::Color::Kind;
    switch (c.kind) {
        case Kind::Named:
            return {BREK_COLOR_NAMED, static_cast<uint8_t>(c.v0 & 15), 0, 0};
        case Kind::Indexed:
            return {BREK_COLOR_INDEXED, c.v0, 0, 0};
        case Kind::Rgb:
            return {BREK_COLOR_RGB, c.v0, c.v1, c.v2};
        case Kind::Default:
            break;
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

// Terminal output also feeds the ambient house-rule detector (while the
// central stream, which reads panes itself, is off). The notify-user routing
// of the agent tools fills its own slot when it starts; until then OSC 777
// notifications are logged.
void install_output_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        brek::terminal_session::output_handlers().update([](brek::terminal_session::OutputHandlers& h) {
            if (!h.ambient)
                h.ambient = [](const std::string& session, std::string_view chunk) {
                    brek::ambient_detect::feed(session, chunk);
                };
        });
    });
}

BrekTerminal* make_handle(brek::Result<std::unique_ptr<Session>> started) {
    install_output_handlers();
    if (!started) {
        brek::log::error(kTarget, "{}", started.error().message);
        return nullptr;
    }
    return new BrekTerminal{std::move(*started)};
}

// Runs `f` on the emulator under the session's lock.
template <typename F>
decltype(auto) emulator(BrekTerminal* term, F&& f) {
    return term->session->with_emulator(std::forward<F>(f));
}

}  // namespace

extern "C" {

BREK_EXPORT BrekTerminal* brek_new(const char* shell, uint16_t cols, uint16_t rows) {
    return guard([&]() -> BrekTerminal* {
        brek::ffi::ensure_log_sink();
        std::string path = arg_text(shell).value_or("");
        if (path.empty()) path = brek::terminal_session::account_shell();
        return make_handle(Session::start_shell(path, cols, rows));
    });
}

BREK_EXPORT BrekTerminal* brek_new_cmd(const char* cmd, const char* const* argv, size_t argc, const char* cwd,
                                       uint16_t cols, uint16_t rows, const char* project_name, const char* project_path,
                                       int64_t tmux_session_id) {
    return guard([&]() -> BrekTerminal* {
        brek::ffi::ensure_log_sink();
        auto program = arg_text(cmd);
        if (!program) return nullptr;
        std::vector<std::string> args;
        if (argv)
            for (size_t i = 0; i < argc; ++i)
                if (auto a = arg_text(argv[i])) args.push_back(std::move(*a));
        brek::terminal_session::LogContext context{
            arg_text(cwd), arg_text(project_name), arg_text(project_path),
            tmux_session_id > 0 ? std::optional<int64_t>(tmux_session_id) : std::nullopt};
        return make_handle(Session::start_command(*program, args, std::move(context), cols, rows));
    });
}

BREK_EXPORT void brek_free(BrekTerminal* term) {
    guard([&] { delete term; });
}

BREK_EXPORT void brek_process(BrekTerminal* term, const uint8_t* bytes, size_t len) {
    guard([&] {
        if (!term || !bytes || len == 0) return;
        term->session->process(std::span(bytes, len));
    });
}

BREK_EXPORT void brek_snapshot(BrekTerminal* term, FfiCell* cells, size_t capacity, FfiCursor* cursor) {
    guard([&] {
        if (!term || !cells || !cursor) return;
        emulator(term, [&](const brek::terminal::Terminal& emulator) {
            const auto& grid = emulator.grid();
            const size_t cols = grid.cols();
            const size_t offset = grid.display_offset();
            if (cols > 0) {
                const size_t rows = std::min(capacity / cols, grid.rows());
                for (size_t i = 0; i < rows; ++i) copy_row(grid.view_row(i), cols, cells + i * cols);
            }
            const auto c = emulator.cursor();
            cursor->row = static_cast<uint32_t>(c.row);
            cursor->col = static_cast<uint32_t>(c.col);
            cursor->visible = (offset == 0 && c.visible) ? 1 : 0;
        });
    });
}

BREK_EXPORT size_t brek_scrollback_snapshot(BrekTerminal* term, size_t max_rows, FfiCell* cells, size_t capacity) {
    return guard([&]() -> size_t {
        if (!term || !cells || max_rows == 0) return 0;
        return emulator(term, [&](const brek::terminal::Terminal& emulator) -> size_t {
            const auto& grid = emulator.grid();
            const size_t cols = grid.cols();
            if (cols == 0) return 0;
            const size_t n = std::min({grid.scrollback_len(), capacity / cols, max_rows});
            // Output row k is the k-th of the n history rows nearest the screen,
            // oldest first; scrollback_row counts upwards from the screen.
            for (size_t k = 0; k < n; ++k) copy_row(*grid.scrollback_row(n - 1 - k), cols, cells + k * cols);
            return n;
        });
    });
}

BREK_EXPORT uint64_t brek_cols(BrekTerminal* term) {
    return guard([&]() -> uint64_t { return term ? term->session->cols() : 0; });
}

BREK_EXPORT uint64_t brek_rows(BrekTerminal* term) {
    return guard([&]() -> uint64_t { return term ? term->session->rows() : 0; });
}

BREK_EXPORT void brek_resize(BrekTerminal* term, uint16_t cols, uint16_t rows) {
    guard([&] {
        if (!term) return;
        if (auto r = term->session->resize(cols, rows); !r) brek::log::warn(kTarget, "brek_resize: {}", r.error().message);
    });
}

BREK_EXPORT void brek_scroll_up(BrekTerminal* term, uint32_t lines) {
    guard([&] {
        if (term) emulator(term, [&](brek::terminal::Terminal& e) { e.scroll_display_up(lines); });
    });
}

BREK_EXPORT void brek_scroll_down(BrekTerminal* term, uint32_t lines) {
    guard([&] {
        if (term) emulator(term, [&](brek::terminal::Terminal& e) { e.scroll_display_down(lines); });
    });
}

BREK_EXPORT void brek_scroll_to_bottom(BrekTerminal* term) {
    guard([&] {
        if (term) emulator(term, [](brek::terminal::Terminal& e) { e.scroll_display_to_bottom(); });
    });
}

BREK_EXPORT uint64_t brek_display_offset(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        return emulator(term, [](const brek::terminal::Terminal& e) -> uint64_t { return e.display_offset(); });
    });
}

BREK_EXPORT uint64_t brek_scrollback_len(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        return emulator(term, [](const brek::terminal::Terminal& e) -> uint64_t { return e.scrollback_len(); });
    });
}

BREK_EXPORT uint32_t brek_mode(BrekTerminal* term) {
    return guard([&]() -> uint32_t {
        if (!term) return 0;
        return emulator(term, [](const brek::terminal::Terminal& e) { return e.mode().bits; });
    });
}

BREK_EXPORT char* brek_hyperlink_url(BrekTerminal* term, uint32_t id) {
    return guard([&]() -> char* {
        if (!term || id == 0) return nullptr;
        return emulator(term, [&](const brek::terminal::Terminal& e) -> char* {
            const std::string_view url = e.hyperlink_target(id);
            if (url.empty()) return nullptr;
            return brek::ffi::cstring_or_null(std::string(url));
        });
    });
}

BREK_EXPORT void brek_set_default_colors(BrekTerminal* term, uint8_t fg_r, uint8_t fg_g, uint8_t fg_b, uint8_t bg_r,
                                         uint8_t bg_g, uint8_t bg_b) {
    guard([&] {
        if (!term) return;
        emulator(term, [&](brek::terminal::Terminal& e) {
            e.set_default_foreground({fg_r, fg_g, fg_b});
            e.set_default_background({bg_r, bg_g, bg_b});
        });
    });
}

BREK_EXPORT int64_t brek_pty_read(BrekTerminal* term, uint8_t* buf, size_t capacity) {
    return guard([&]() -> int64_t {
        if (!term || !buf) return -1;
        auto n = term->session->pty().read(std::span(reinterpret_cast<char*>(buf), capacity));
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
        auto n = term->session->pty().write_all(std::string_view(reinterpret_cast<const char*>(bytes), len));
        if (!n) return -1;
        return static_cast<int64_t>(*n);
    });
}

BREK_EXPORT int32_t brek_master_fd(BrekTerminal* term) {
    return guard([&]() -> int32_t { return term ? term->session->pty().master_fd() : -1; });
}

BREK_EXPORT int32_t brek_try_wait(BrekTerminal* term) {
    return guard([&]() -> int32_t { return term ? term->session->exit_code().value_or(-1) : -1; });
}

BREK_EXPORT uint64_t brek_term_grid_heap_bytes(BrekTerminal* term) {
    return guard([&]() -> uint64_t {
        if (!term) return 0;
        return emulator(term, [](const brek::terminal::Terminal& e) -> uint64_t { return e.grid_heap_bytes(); });
    });
}

BREK_EXPORT uint64_t brek_term_grid_max_rows(BrekTerminal* term) {
    return guard([&]() -> uint64_t { return term ? term->session->grid_max_rows() : 0; });
}

BREK_EXPORT uint64_t brek_term_grid_rows_used(BrekTerminal* term) {
    return guard([&]() -> uint64_t { return term ? term->session->grid_rows_used() : 0; });
}

BREK_EXPORT void brek_terminal_set_session(BrekTerminal* term, const char* name) {
    guard([&] {
        if (term) term->session->set_session_name(arg_text(name).value_or(""));
    });
}

BREK_EXPORT char* brek_session_id(BrekTerminal* term) {
    return guard([&]() -> char* {
        if (!term || !term->session->log_row()) return nullptr;
        return brek::ffi::cstring_or_null(term->session->log_row()->session_uuid);
    });
}

BREK_EXPORT int64_t brek_session_db_id(BrekTerminal* term) {
    return guard([&]() -> int64_t { return (term && term->session->log_row()) ? term->session->log_row()->id : -1; });
}

BREK_EXPORT char* brek_working_dir(BrekTerminal* term) {
    return guard([&]() -> char* {
        if (!term) return nullptr;
        return emulator(
            term, [](const brek::terminal::Terminal& e) { return brek::ffi::cstring_or_null(e.working_directory()); });
    });
}

BREK_EXPORT void brek_end_session(BrekTerminal* term) {
    guard([&] {
        if (term) term->session->end_log();
    });
}

BREK_EXPORT size_t brek_take_responses(BrekTerminal* term, uint8_t* buf, size_t capacity) {
    return guard([&]() -> size_t {
        if (!term || !buf || capacity == 0) return 0;
        const std::string replies = term->session->take_responses();
        const size_t n = std::min(replies.size(), capacity);
        std::memcpy(buf, replies.data(), n);
        return n;
    });
}

BREK_EXPORT uint8_t brek_capture_session(const char* tmux_name, const char* machine_id) {
    return guard([&]() -> uint8_t {
        brek::ffi::ensure_log_sink();
        auto name = arg_text(tmux_name);
        auto machine = arg_text(machine_id);
        if (!name || !machine || name->empty() || machine->empty()) return 0;
        return brek::snapshot_capture::on_output_settled(*name, *machine) ? 1 : 0;
    });
}

BREK_EXPORT void brek_confirm_turn_end(const char* tmux_name, const char* machine_id) {
    guard([&] {
        brek::ffi::ensure_log_sink();
        auto name = arg_text(tmux_name);
        auto machine = arg_text(machine_id);
        if (!name || !machine || name->empty() || machine->empty()) return;
        brek::snapshot_capture::confirm_turn_end(*name, *machine);
    });
}

BREK_EXPORT uint8_t brek_central_stream_enabled(void) {
    return guard([]() -> uint8_t { return brek::central_stream::enabled() ? 1 : 0; });
}

BREK_EXPORT char* brek_watch_on_idle(const char* tmux_name, const char* screen_text, double idle_seconds) {
    (void)tmux_name;
    (void)screen_text;
    (void)idle_seconds;
    return nullptr;
}

BREK_EXPORT char* brek_tmux_socket_path(void) {
    return guard([]() -> char* { return brek::ffi::cstring_or_null(brek::text::utf8_lossy(brek::tmux_socket::canonical())); });
}

BREK_EXPORT int32_t brek_tmux_ensure_socket(void) {
    return guard([]() -> int32_t { return brek::tmux_socket::ensure_code(); });
}

}  // extern "C"
