#include "renderer/cli/cli_renderer.h"

#include "grid/grid.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brek::renderer::cli {

namespace {

// The pen attributes; WRAPLINE is not a style.
constexpr std::uint16_t kAttributeMask = grid::CellFlags::PEN_ATTRIBUTES.bits;

struct Sgr {
    std::uint16_t flag;
    const char* param;
};
constexpr Sgr kSgrBeforeUnderline[] = {{0x1, ";1"}, {0x2, ";2"}, {0x4, ";3"}};
constexpr Sgr kSgrAfterUnderline[] = {{0x1000, ";5"}, {0x10, ";7"}, {0x20, ";8"}, {0x40, ";9"}, {0x2000, ";53"}};

// The underline in the colon form that also names its style.
const char* underline_param(std::uint16_t flags) {
    using grid::CellFlags;
    if (!(flags & CellFlags::UNDERLINE.bits)) return "";
    if (flags & CellFlags::DOUBLE_UNDERLINE.bits) return ";4:2";
    if (flags & CellFlags::CURLY_UNDERLINE.bits) return ";4:3";
    if (flags & CellFlags::DOTTED_UNDERLINE.bits) return ";4:4";
    if (flags & CellFlags::DASHED_UNDERLINE.bits) return ";4:5";
    return ";4";
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

// A character that is safe to hand to the text terminal as it is: controls
// (C0, DEL and the C1 range that UTF-8 terminals also obey) become blanks, so
// nothing the child printed can act on the user's own terminal.
char32_t printable(char32_t c) {
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F)) return U' ';
    return c;
}

}  // namespace

CliRenderer::CliRenderer(std::uint16_t cols, std::uint16_t rows, int out_fd)
    : m_out(out_fd), m_last(static_cast<std::size_t>(cols) * rows), m_cols(cols), m_rows(rows) {
    m_buffer.reserve(kBufferSize);
}

void CliRenderer::put(std::string_view bytes) {
    if (m_buffer.size() + bytes.size() > kBufferSize && !m_buffer.empty()) {
        // A full buffer goes out early; a write error is kept for the frame's flush.
        if (auto r = flush(); !r && !m_write_error) m_write_error = r.error();
    }
    m_buffer.append(bytes);
}

Result<void> CliRenderer::flush() {
    if (m_write_error) {
        m_buffer.clear();
        return std::unexpected(*std::exchange(m_write_error, std::nullopt));
    }
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        ssize_t n = ::write(m_out, m_buffer.data() + done, m_buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd {m_out, POLLOUT, 0};
            (void)::poll(&pfd, 1, 100);
            continue;
        }
        int err = n < 0 ? errno : EIO;
        m_buffer.clear();
        return fail(fmt::format("renderer: cannot write to the terminal: {}", std::strerror(err)));
    }
    m_buffer.clear();
    return {};
}

void CliRenderer::emit_color(std::string& out, const grid::Color& color, bool foreground) {
    using Kind = grid::Color::Kind;
    switch (color.kind) {
        case Kind::Named: {
            int base = foreground ? 30 : 40;
            int n = color.v0;
            out += fmt::format(";{}", n >= 8 ? base + 60 + (n - 8) : base + n);
            break;
        }
        case Kind::Indexed: out += fmt::format(";{};5;{}", foreground ? 38 : 48, color.v0); break;
        case Kind::Rgb: out += fmt::format(";{};2;{};{};{}", foreground ? 38 : 48, color.v0, color.v1, color.v2); break;
        case Kind::Default: break;
    }
}

Result<void> CliRenderer::resize(std::uint16_t cols, std::uint16_t rows) {
    m_last.assign(static_cast<std::size_t>(cols) * rows, grid::Cell{});
    m_cols = cols;
    m_rows = rows;
    put("\x1b[2J");
    return flush();
}

Result<void> CliRenderer::draw(const grid::Grid& grid, std::size_t cursor_row, std::size_t cursor_col,
                               bool cursor_visible) {
    if (grid.cols() != m_cols || grid.rows() != m_rows)
        BREK_TRY_VOID(resize(static_cast<std::uint16_t>(grid.cols()), static_cast<std::uint16_t>(grid.rows())));

    put("\x1b[?25l");
    // Position of the text terminal's cursor after the last character we wrote
    // (row, column), or none when it is not known.
    std::size_t next_row = SIZE_MAX, next_col = SIZE_MAX;
    std::string text;
    for (std::size_t r = 0; r < m_rows; ++r) {
        const grid::Row& row = grid.row(r);
        for (std::size_t c = 0; c < m_cols; ++c) {
            static const grid::Cell kBlank{};
            const grid::Cell& cell = c < row.size() ? row[c] : kBlank;
            grid::Cell& last = m_last[r * m_cols + c];
            if (cell == last) continue;
            last = cell;

            // The right half of a wide character: the text terminal already
            // moved past it when the left half was written.
            if (cell.wide == grid::Cell::kSpacer && c > 0 && row.size() > c - 1 &&
                row[c - 1].wide == grid::Cell::kLeftHalf) {
                continue;
            }
            if (next_row != r || next_col != c) put(fmt::format("\x1b[{};{}H", r + 1, c + 1));

            Style style{cell.fg, cell.bg, static_cast<std::uint16_t>(cell.flags.bits & kAttributeMask)};
            if (style != m_style) {
                text = "\x1b[0";
                for (const auto& s : kSgrBeforeUnderline)
                    if (style.flags & s.flag) text += s.param;
                text += underline_param(style.flags);
                for (const auto& s : kSgrAfterUnderline)
                    if (style.flags & s.flag) text += s.param;
                emit_color(text, style.fg, true);
                emit_color(text, style.bg, false);
                text += 'm';
                put(text);
                m_style = style;
            }
            text.clear();
            grid::append_utf8(text, printable(cell.codepoint));
            // Marks, variation selectors and joined characters belong to the
            // glyph; a joiner left dangling at the end would make the text
            // terminal join the next cell's character to this one.
            std::size_t marks = std::min<std::size_t>(cell.combining_len, grid::Cell::kMaxCombining);
            while (marks > 0 && cell.combining[marks - 1] == kZeroWidthJoiner) --marks;
            if (cell.codepoint > U' ')
                for (std::size_t m = 0; m < marks; ++m) grid::append_utf8(text, printable(cell.combining[m]));
            put(text);
            next_row = r;
            next_col = c + (cell.wide == grid::Cell::kLeftHalf ? 2 : 1);
        }
    }
    put("\x1b[0m");
    m_style = Style{};
    if (cursor_visible) put(fmt::format("\x1b[{};{}H\x1b[?25h", cursor_row + 1, cursor_col + 1));
    return flush();
}

}  // namespace brek::renderer::cli
