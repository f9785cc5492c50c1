#pragma once
// The terminal emulator behind every terminal pane: the parser, the grid of
// the screen in use and the primary grid set aside while the alternate screen
// is up, the modes, title, working folder, hyperlink targets, pending
// notifications and the replies owed to the child. It has no lock of its own
// and no renderer: its owner serialises access and draws from the grid.

#include "grid/grid.h"
#include "parser/parser.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brek::terminal {

using grid::Cell;
using grid::CellFlags;
using grid::Color;
using grid::Grid;
using grid::Row;

struct TermMode {
    uint32_t bits = 0;

    static constexpr uint32_t CURSOR_KEYS = 0x1;
    static constexpr uint32_t AUTO_WRAP = 0x2;
    static constexpr uint32_t CURSOR_BLINKING = 0x4;
    static constexpr uint32_t CURSOR_VISIBLE = 0x8;
    static constexpr uint32_t ALT_SCREEN = 0x10;
    static constexpr uint32_t BRACKETED_PASTE = 0x20;
    static constexpr uint32_t MOUSE_PRESS = 0x40;
    static constexpr uint32_t MOUSE_MOTION = 0x80;
    static constexpr uint32_t MOUSE_SGR = 0x100;
    static constexpr uint32_t FOCUS_TRACKING = 0x200;
    static constexpr uint32_t SYNCHRONIZED_OUTPUT = 0x400;
    static constexpr uint32_t INSERT = 0x800;
    static constexpr uint32_t ORIGIN = 0x1000;

    constexpr bool contains(uint32_t m) const { return (bits & m) == m; }
    constexpr bool operator==(const TermMode&) const = default;
};

struct PendingNotify {
    std::string title;
    std::string body;
    std::string extra;
    bool operator==(const PendingNotify&) const = default;
};

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct CursorState {
    size_t row = 0;
    size_t col = 0;
    bool visible = true;
};

// Tab stops at columns 8, 16, 24 ... below `cols`.
std::vector<bool> default_tabs(size_t cols);

class Terminal {
public:
    // What the child can make the terminal hold on its behalf is bounded, so
    // output alone (a hostile file shown with cat) cannot exhaust memory.
    // Replies and notifications beyond these wait for the owner to take the
    // earlier ones and are otherwise dropped; link targets beyond the budget
    // print as plain text.
    static constexpr size_t kMaxResponseBytes = 64 * 1024;
    static constexpr size_t kMaxPendingNotifications = 64;
    static constexpr size_t kMaxHyperlinkBytes = 8 * 1024 * 1024;
    // A cell holds a link's number in 16 bits.
    static constexpr size_t kMaxHyperlinks = 65535;

    Terminal(size_t cols, size_t rows);
    ~Terminal();
    Terminal(Terminal&&) noexcept;
    Terminal& operator=(Terminal&&) noexcept;

    // Parses the bytes and applies what they say. Never fails.
    void process(std::span<const uint8_t> bytes);
    void process(std::string_view bytes) {
        process(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }

    // Reflows both screens to the new size (each at least 1).
    void resize(size_t cols, size_t rows);
    size_t cols() const { return m_cols; }
    size_t rows() const { return m_rows; }

    // The grid on display: the alternate screen's while it is up.
    const Grid& grid() const { return *m_active; }
    Grid& grid() { return *m_active; }
    const Row& row(size_t i) const { return m_active->row(i); }
    const Row* scrollback_row(size_t j) const { return m_active->scrollback_row(j); }
    size_t scrollback_len() const { return m_active->scrollback_len(); }
    // Screen line i as the view shows it, scrolled back by the display offset.
    const Row& view_row(size_t i) const { return m_active->view_row(i); }
    // The UTF-8 text of screen line i, trailing blanks trimmed.
    std::string line_text(size_t i) const { return m_active->row(i).text(); }
    CursorState cursor() const {
        return {m_active->cursor_row(), m_active->cursor_col(), m_active->cursor_visible()};
    }

    void scroll_display_up(size_t n) { m_active->scroll_display_up(n); }
    void scroll_display_down(size_t n) { m_active->scroll_display_down(n); }
    void scroll_display_to_bottom() { m_active->scroll_display_to_bottom(); }
    size_t display_offset() const { return m_active->display_offset(); }

    TermMode mode() const { return m_mode; }
    const std::string& title() const { return m_title; }
    const std::string& working_directory() const { return m_working_directory; }
    // The target of hyperlink number n (from 1), or empty for an unknown number.
    std::string_view hyperlink_target(uint32_t n) const;
    // The G0 and G1 character sets (0 ASCII, 1 DEC special graphics) and
    // whether G1 is shifted in.
    uint8_t charset() const { return m_charset; }
    uint8_t charset_g1() const { return m_charset_g1; }
    bool shifted_out() const { return m_shift_out; }

    // Bytes owed to the child (replies to colour, device and cursor queries), handed over whole.
    std::string take_responses();
    bool has_responses() const { return !m_responses.empty(); }
    std::vector<PendingNotify> take_notifications();

    Rgb default_foreground() const { return m_default_fg; }
    Rgb default_background() const { return m_default_bg; }
    void set_default_foreground(Rgb c) { m_default_fg = c; }
    void set_default_background(Rgb c) { m_default_bg = c; }

    size_t grid_heap_bytes() const;
    bool alt_screen_active() const { return m_mode.contains(TermMode::ALT_SCREEN); }

    // Applies one decoded operation; `process` does this for every operation
    // it decodes. Public so callers holding operations (tests, replays) can.
    void apply(const parser::TerminalOp& op);

private:
    friend class Applier;
    void apply_op(const parser::op::Print& o);
    void print_ascii(const char* text, size_t len);
    void repeat_last(size_t n);
    void save_cursor();
    void restore_cursor();
    void enter_alt_screen(bool save_cursor);
    void leave_alt_screen(bool restore_cursor);
    void full_reset();
    void soft_reset();
    void reply(std::string_view bytes);
    void reply_device_status(uint16_t kind);
    // Gives a grid the terminal's modes that change how it prints and addresses.
    void sync_grid_modes(Grid& g) const;
    uint8_t active_charset() const { return m_shift_out ? m_charset_g1 : m_charset; }
    void start_hyperlink(const std::string& target);
    void reply_color(const parser::op::ColorQuery& q);
    void set_mode_bit(uint8_t bit, bool on);

    size_t m_cols;
    size_t m_rows;
    std::unique_ptr<Grid> m_active;
    std::unique_ptr<Grid> m_set_aside;
    parser::Parser m_parser;
    std::string m_title;
    std::vector<bool> m_tabs;
    std::string m_working_directory;
    std::vector<std::string> m_hyperlinks;
    size_t m_hyperlink_bytes = 0;
    std::unordered_map<std::string, uint32_t> m_hyperlink_numbers;
    std::vector<PendingNotify> m_notifications;
    std::string m_responses;
    TermMode m_mode{TermMode::AUTO_WRAP | TermMode::CURSOR_VISIBLE};
    uint8_t m_charset = 0;
    uint8_t m_charset_g1 = 0;
    bool m_shift_out = false;
    char32_t m_last_char = 0;  // the last character printed, for REP
    Rgb m_default_fg{0xEE, 0xF2, 0xF7};
    Rgb m_default_bg{0x0B, 0x0F, 0x1A};
};

}  // namespace brek::terminal
