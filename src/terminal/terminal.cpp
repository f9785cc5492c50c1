#include "terminal/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace brek::terminal {

namespace op = parser::op;

namespace {

// DEC special graphics for 0x60 to 0x7e.
constexpr char32_t kDecGraphics[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

}  // namespace

std::vector<bool> default_tabs(size_t cols) {
    std::vector<bool> tabs(cols, false);
    for (size_t c = 8; c < cols; c += 8) tabs[c] = true;
    return tabs;
}

// Applies operations to the terminal as the parser decodes them, so output
// is applied in one pass without a list of operations in between.
class Applier : public parser::Translator<Applier> {
public:
    explicit Applier(Terminal& t) : m_t(t) {}

    void print_ascii(const char* text, size_t len) { m_t.print_ascii(text, len); }

    template <class T>
    void emit(const T& o) {
        (*this)(o);
    }

    Grid& g() { return *m_t.m_active; }

    void operator()(const op::Print& o) { m_t.apply_op(o); }
    void operator()(const op::Goto& o) { g().cursor_to(o.row, o.col); }
    void operator()(const op::CursorUp& o) { g().cursor_up(o.n); }
    void operator()(const op::CursorDown& o) { g().cursor_down(o.n); }
    void operator()(const op::CursorForward& o) { g().cursor_forward(o.n); }
    void operator()(const op::CursorBack& o) { g().cursor_back(o.n); }
    void operator()(const op::SaveCursor&) { m_t.save_cursor(); }
    void operator()(const op::RestoreCursor&) { m_t.restore_cursor(); }
    void operator()(const op::CursorToColumn& o) { g().cursor_to_col(o.col); }
    void operator()(const op::CursorToRow& o) { g().cursor_to_row(o.row); }
    void operator()(const op::CarriageReturn&) { g().cursor_to_col(0); }
    void operator()(const op::LineFeed&) { g().linefeed(); }
    void operator()(const op::Backspace&) { g().backspace(); }
    void operator()(const op::Tab&) { tab_forward(1); }
    void operator()(const op::TabForward& o) { tab_forward(o.n); }
    void operator()(const op::TabBackward& o) {
        Grid& grid = g();
        const auto& tabs = m_t.m_tabs;
        size_t c = std::min(grid.cursor_col(), tabs.size());
        for (size_t k = 0; k < o.n && c > 0; ++k) {
            --c;
            while (c > 0 && !tabs[c]) --c;
        }
        grid.cursor_to_col(c);
    }
    void operator()(const op::SetTabStop&) {
        const size_t c = g().cursor_col();
        if (c < m_t.m_tabs.size()) m_t.m_tabs[c] = true;
    }
    void operator()(const op::ClearTabStop& o) {
        if (o.mode == 3) std::fill(m_t.m_tabs.begin(), m_t.m_tabs.end(), false);
        else if (const size_t c = g().cursor_col(); c < m_t.m_tabs.size()) m_t.m_tabs[c] = false;
    }
    void operator()(const op::EraseInDisplay& o) { g().erase_in_display(o.mode); }
    void operator()(const op::EraseInLine& o) { g().erase_in_line(o.mode); }
    void operator()(const op::EraseChars& o) { g().erase_chars(o.n); }
    void operator()(const op::InsertChars& o) { g().insert_chars(o.n); }
    void operator()(const op::DeleteChars& o) { g().delete_chars(o.n); }
    void operator()(const op::InsertLines& o) { g().insert_lines(o.n); }
    void operator()(const op::DeleteLines& o) { g().delete_lines(o.n); }
    void operator()(const op::SetAttribute& o) {
        CellFlags& flags = g().pen().flags;
        if (o.attr <= parser::kNotStrikethrough) {
            const CellFlags flag{static_cast<uint16_t>(1u << (o.attr % 7))};
            if (o.attr < 7) flags.insert(flag);
            else flags.remove(flag);
            // An underline is single unless a style says otherwise.
            if (o.attr == parser::kUnderline || o.attr == parser::kNotUnderline)
                flags.remove(CellFlags::UNDERLINE_STYLES);
            return;
        }
        switch (o.attr) {
            case parser::kBlink: flags.insert(CellFlags::BLINK); break;
            case parser::kNotBlink: flags.remove(CellFlags::BLINK); break;
            case parser::kOverline: flags.insert(CellFlags::OVERLINE); break;
            case parser::kNotOverline: flags.remove(CellFlags::OVERLINE); break;
            case parser::kDoubleUnderline:
            case parser::kCurlyUnderline:
            case parser::kDottedUnderline:
            case parser::kDashedUnderline: {
                static constexpr CellFlags kStyle[] = {CellFlags::DOUBLE_UNDERLINE, CellFlags::CURLY_UNDERLINE,
                                                       CellFlags::DOTTED_UNDERLINE, CellFlags::DASHED_UNDERLINE};
                flags.remove(CellFlags::UNDERLINE_STYLES);
                flags.insert(CellFlags::UNDERLINE | kStyle[o.attr - parser::kDoubleUnderline]);
                break;
            }
            default: break;
        }
    }
    void operator()(const op::SetForeground& o) { g().pen().fg = o.color; }
    void operator()(const op::SetBackground& o) { g().pen().bg = o.color; }
    void operator()(const op::ResetAttributes&) { g().pen() = Cell{}; }
    void operator()(const op::ScrollUp& o) { g().scroll_up(o.n); }
    void operator()(const op::ScrollDown& o) { g().scroll_down(o.n); }
    void operator()(const op::SetScrollRegion& o) { g().set_scroll_region(o.top, o.end); }
    void operator()(const op::SetMode& o) { m_t.set_mode_bit(o.mode, true); }
    void operator()(const op::ResetMode& o) { m_t.set_mode_bit(o.mode, false); }
    void operator()(const op::EnterAltScreen& o) { m_t.enter_alt_screen(o.save_cursor); }
    void operator()(const op::LeaveAltScreen& o) { m_t.leave_alt_screen(o.restore_cursor); }
    void operator()(const op::SetTitle& o) { m_t.m_title = o.text; }
    void operator()(const op::Bell&) {}
    void operator()(const op::Notify& o) {
        if (m_t.m_notifications.size() < Terminal::kMaxPendingNotifications)
            m_t.m_notifications.push_back({o.title, o.body, o.extra});
    }
    void operator()(const op::ReverseIndex&) { g().reverse_index(); }
    void operator()(const op::ClipboardSet&) {}
    void operator()(const op::ClipboardQuery&) {}
    void operator()(const op::ColorQuery& o) { m_t.reply_color(o); }
    void operator()(const op::SetWorkingDirectory& o) { m_t.m_working_directory = o.text; }
    void operator()(const op::PromptStart&) {}
    void operator()(const op::CommandStart&) {}
    void operator()(const op::CommandEnd&) {}
    void operator()(const op::HyperlinkStart& o) { m_t.start_hyperlink(o.target); }
    void operator()(const op::HyperlinkEnd&) { g().pen().hyperlink = 0; }
    void operator()(const op::SetCharset& o) { m_t.m_charset = o.charset; }
    void operator()(const op::SetCharsetG1& o) { m_t.m_charset_g1 = o.charset; }
    void operator()(const op::ShiftOut&) { m_t.m_shift_out = true; }
    void operator()(const op::ShiftIn&) { m_t.m_shift_out = false; }
    void operator()(const op::RepeatChar& o) { m_t.repeat_last(o.n); }
    void operator()(const op::ScreenAlignment&) { g().fill_screen(U'E'); }
    void operator()(const op::FullReset&) { m_t.full_reset(); }
    void operator()(const op::SoftReset&) { m_t.soft_reset(); }
    void operator()(const op::DeviceAttributes& o) {
        // A VT100 with advanced video, as tmux and xterm's VT100 mode say;
        // the secondary reply names no terminal whose quirks a program would
        // then expect of us.
        m_t.reply(o.secondary ? "\x1b[>0;10;1c" : "\x1b[?1;2c");
    }
    void operator()(const op::DeviceStatus& o) { m_t.reply_device_status(o.kind); }

private:
    void tab_forward(size_t n) {
        Grid& grid = g();
        const auto& tabs = m_t.m_tabs;
        size_t c = grid.cursor_col();
        for (size_t k = 0; k < n; ++k) {
            size_t target = m_t.m_cols - 1;
            for (size_t x = c + 1; x < tabs.size(); ++x) {
                if (tabs[x]) {
                    target = x;
                    break;
                }
            }
            if (target == c) break;
            c = target;
        }
        grid.cursor_to_col(std::min(c, grid.cols() - 1));
    }

    Terminal& m_t;
};

Terminal::Terminal(size_t cols, size_t rows)
    : m_cols(std::max<size_t>(cols, 1)),
      m_rows(std::max<size_t>(rows, 1)),
      m_active(std::make_unique<Grid>(m_cols, m_rows)),
      m_tabs(default_tabs(m_cols)) {}

Terminal::~Terminal() = default;
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;

void Terminal::process(std::span<const uint8_t> bytes) {
    Applier applier(*this);
    m_parser.feed(bytes, applier);
}

void Terminal::apply(const parser::TerminalOp& operation) {
    Applier applier(*this);
    std::visit(applier, operation);
}

void Terminal::apply_op(const op::Print& o) {
    char32_t ch = o.ch;
    if (active_charset() == 1 && ch >= 0x60 && ch <= 0x7e) ch = kDecGraphics[ch - 0x60];
    m_active->print(ch);
    m_last_char = ch;
}

void Terminal::print_ascii(const char* text, size_t len) {
    if (active_charset() == 0) {
        m_active->print_ascii(text, len);
        m_last_char = static_cast<unsigned char>(text[len - 1]);
        return;
    }
    for (size_t i = 0; i < len; ++i) apply_op(op::Print{static_cast<unsigned char>(text[i])});
}

void Terminal::repeat_last(size_t n) {
    const char32_t ch = m_last_char;
    // Only a character that takes room repeats; a combining mark would pile up on one cell.
    if (ch == 0 || grid::char_width(ch) == 0) return;
    // More than a screenful shows nothing new, and an unbounded count would
    // let a few bytes of output cost the terminal millions of cells.
    n = std::min(n, m_cols * m_rows);
    if (ch < 0x7f) {
        char run[256];
        std::fill(std::begin(run), std::end(run), static_cast<char>(ch));
        while (n > 0) {
            const size_t k = std::min(n, sizeof run);
            m_active->print_ascii(run, k);
            n -= k;
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) m_active->print(ch);
}

void Terminal::resize(size_t cols, size_t rows) {
    m_cols = std::max<size_t>(cols, 1);
    m_rows = std::max<size_t>(rows, 1);
    m_active->resize(m_cols, m_rows);
    if (m_set_aside) m_set_aside->resize(m_cols, m_rows);
    m_tabs = default_tabs(m_cols);
}

size_t Terminal::grid_heap_bytes() const {
    return m_active->heap_bytes() + (m_set_aside ? m_set_aside->heap_bytes() : 0);
}

std::string_view Terminal::hyperlink_target(uint32_t n) const {
    if (n == 0 || n > m_hyperlinks.size()) return {};
    return m_hyperlinks[n - 1];
}

std::string Terminal::take_responses() { return std::exchange(m_responses, {}); }

std::vector<PendingNotify> Terminal::take_notifications() { return std::exchange(m_notifications, {}); }

void Terminal::set_mode_bit(uint8_t bit, bool on) {
    if (bit >= 32) return;
    const uint32_t mask = 1u << bit;
    if (on) m_mode.bits |= mask;
    else m_mode.bits &= ~mask;
    switch (mask) {
        case TermMode::CURSOR_VISIBLE: m_active->set_cursor_visible(on); break;
        case TermMode::AUTO_WRAP: m_active->set_auto_wrap(on); break;
        case TermMode::INSERT: m_active->set_insert_mode(on); break;
        case TermMode::ORIGIN: m_active->set_origin_mode(on); break;
        default: break;
    }
}

// DECSC keeps the character sets with the cursor; programs switch to line
// drawing, save, print elsewhere and restore to pick up where they were.
void Terminal::save_cursor() {
    m_active->cursor_save();
    auto& saved = *m_active->saved_cursor();
    saved.charset_g0 = m_charset;
    saved.charset_g1 = m_charset_g1;
    saved.shift_out = m_shift_out;
}

void Terminal::restore_cursor() {
    const auto& saved = m_active->saved_cursor();
    if (!saved) return;
    m_charset = saved->charset_g0;
    m_charset_g1 = saved->charset_g1;
    m_shift_out = saved->shift_out;
    m_active->cursor_restore();
    if (m_active->origin_mode()) m_mode.bits |= TermMode::ORIGIN;
    else m_mode.bits &= ~TermMode::ORIGIN;
}

void Terminal::sync_grid_modes(Grid& g) const {
    g.set_auto_wrap(m_mode.contains(TermMode::AUTO_WRAP));
    g.set_insert_mode(m_mode.contains(TermMode::INSERT));
    if (g.origin_mode() != m_mode.contains(TermMode::ORIGIN)) g.set_origin_mode(m_mode.contains(TermMode::ORIGIN));
}

// The alternate screen keeps no scrollback of its own, and takes over the
// cursor where it stands with the pen it carries, as the screens of one
// terminal share a cursor.
void Terminal::enter_alt_screen(bool save_cursor) {
    if (m_mode.contains(TermMode::ALT_SCREEN)) return;
    Grid& primary = *m_active;
    if (save_cursor) this->save_cursor();
    m_mode.bits |= TermMode::ALT_SCREEN;
    auto alt = std::make_unique<Grid>(m_cols, m_rows, 0);
    alt->pen() = primary.pen();
    alt->set_cursor_visible(primary.cursor_visible());
    sync_grid_modes(*alt);
    alt->set_cursor(primary.cursor_row(), primary.cursor_col(), false);
    m_set_aside = std::exchange(m_active, std::move(alt));
}

void Terminal::leave_alt_screen(bool restore_cursor) {
    if (!m_mode.contains(TermMode::ALT_SCREEN)) return;
    m_mode.bits &= ~TermMode::ALT_SCREEN;
    if (!m_set_aside) return;
    const Grid& alt = *m_active;
    Grid& primary = *m_set_aside;
    primary.set_cursor_visible(alt.cursor_visible());
    sync_grid_modes(primary);
    const bool restore = restore_cursor && primary.saved_cursor();
    if (!restore) {
        primary.pen() = alt.pen();
        primary.set_cursor(alt.cursor_row(), alt.cursor_col(), alt.wrap_pending());
    }
    m_active = std::move(m_set_aside);
    if (restore) this->restore_cursor();
}

// RIS: the terminal as new, but for its size, its colours, the replies it
// still owes and the link targets that cells in history refer to.
void Terminal::full_reset() {
    m_set_aside.reset();
    m_active = std::make_unique<Grid>(m_cols, m_rows);
    m_mode = TermMode{TermMode::AUTO_WRAP | TermMode::CURSOR_VISIBLE};
    m_tabs = default_tabs(m_cols);
    m_charset = 0;
    m_charset_g1 = 0;
    m_shift_out = false;
    m_last_char = 0;
    m_title.clear();
}

// DECSTR: modes, pen, region, character sets and saved cursor back to their
// defaults; the screen's text and the cursor position stay.
void Terminal::soft_reset() {
    Grid& g = *m_active;
    m_mode.bits &= ~(TermMode::INSERT | TermMode::ORIGIN | TermMode::CURSOR_KEYS);
    m_mode.bits |= TermMode::AUTO_WRAP | TermMode::CURSOR_VISIBLE;
    const size_t row = g.cursor_row(), col = g.cursor_col();
    g.set_insert_mode(false);
    g.set_auto_wrap(true);
    if (g.origin_mode()) g.set_origin_mode(false);
    g.set_cursor_visible(true);
    g.set_scroll_region(0, 0);
    g.set_cursor(row, col, false);
    g.pen() = Cell{};
    g.forget_saved_cursor();
    m_charset = 0;
    m_charset_g1 = 0;
    m_shift_out = false;
}

void Terminal::reply(std::string_view bytes) {
    if (m_responses.size() + bytes.size() > kMaxResponseBytes) return;
    m_responses.append(bytes);
}

void Terminal::reply_device_status(uint16_t kind) {
    if (kind == 5) {
        reply("\x1b[0n");
        return;
    }
    const Grid& g = *m_active;
    reply(fmt::format("\x1b[{};{}R", g.reported_row() + 1, g.cursor_col() + 1));
}

void Terminal::start_hyperlink(const std::string& target) {
    if (target.empty()) {
        m_active->pen().hyperlink = 0;
        return;
    }
    if (auto it = m_hyperlink_numbers.find(target); it != m_hyperlink_numbers.end()) {
        m_active->pen().hyperlink = static_cast<uint16_t>(it->second);
        return;
    }
    if (m_hyperlink_bytes + target.size() > kMaxHyperlinkBytes || m_hyperlinks.size() >= kMaxHyperlinks) {
        m_active->pen().hyperlink = 0;
        return;
    }
    m_hyperlinks.push_back(target);
    m_hyperlink_bytes += target.size();
    const auto number = static_cast<uint32_t>(m_hyperlinks.size());
    m_hyperlink_numbers.emplace(target, number);
    m_active->pen().hyperlink = static_cast<uint16_t>(number);
}

void Terminal::reply_color(const op::ColorQuery& q) {
    if (m_responses.size() >= kMaxResponseBytes) return;
    const Rgb c = q.which == 11 ? m_default_bg : m_default_fg;
    fmt::format_to(std::back_inserter(m_responses), "\x1b]{};rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}{}", q.which,
                   c.r, c.r, c.g, c.g, c.b, c.b, q.bell_terminated ? "\x07" : "\x1b\\");
}

}  // namespace brek::terminal
