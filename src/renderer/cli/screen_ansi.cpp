#include "renderer/cli/screen_ansi.h"

#include "grid/grid.h"
#include "renderer/cli/cli_renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace brek::renderer::cli {

namespace {

using grid::Cell;
using grid::CellFlags;
using grid::Color;

// Appends the SGR sequence that selects `c` as foreground or background: the
// renderer's colour parameters, as a sequence of their own. A default colour
// is named (39, 49) rather than left out, since the style it replaces is not
// reset first.
void push_sgr_color(std::string& out, Color c, bool foreground) {
    if (c.is_default()) {
        out += foreground ? "\x1b[39m" : "\x1b[49m";
        return;
    }
    if (c.kind == Color::Kind::Named) c.v0 &= 15;
    std::string params;
    CliRenderer::emit_color(params, c, foreground);
    out += "\x1b[";
    out.append(params, 1);  // past the parameter separator
    out += 'm';
}

// The soft-wrap mark belongs to the row, not to the style: leaving it in
// would reset the style after every wrapped row for nothing.
constexpr uint16_t kStyleFlags = CellFlags::PEN_ATTRIBUTES.bits;

struct SgrFlag {
    CellFlags flag;
    int code;
};
constexpr SgrFlag kSgrFlags[] = {
    {CellFlags::BOLD, 1},    {CellFlags::DIM, 2},    {CellFlags::ITALIC, 3},        {CellFlags::UNDERLINE, 4},
    {CellFlags::INVERSE, 7}, {CellFlags::HIDDEN, 8}, {CellFlags::STRIKETHROUGH, 9},
};

// A cell the cleared screen already shows: nothing to write for it.
bool is_plain_blank(const Cell& c) {
    return c.codepoint == U' ' && c.combining_len == 0 && c.fg.is_default() && c.bg.is_default() &&
           (c.flags.bits & kStyleFlags) == 0 && c.wide == Cell::kNarrow;
}

}  // namespace

std::string encode_screen(const grid::Grid& grid, ScreenCursor cursor) {
    const size_t cols = grid.cols();
    const size_t rows = grid.rows();
    if (cols == 0 || rows == 0) return {};
    std::string out;
    out.reserve(cols * rows * 4);
    out += "\x1b[?25l\x1b[m\x1b[2J\x1b[H";

    Color fg;
    Color bg;
    uint16_t flags = 0;
    for (size_t r = 0; r < rows; ++r) {
        fmt::format_to(std::back_inserter(out), "\x1b[{};1H", r + 1);
        const auto& row = grid.row(r);
        // Rows are stored at full width; trailing blanks are already on the
        // cleared screen, so the row ends after its last written cell.
        size_t stored = std::min(row.size(), cols);
        while (stored > 0 && is_plain_blank(row[stored - 1])) --stored;
        for (size_t c = 0; c < stored;) {
            const Cell& cell = row[c];
            if (cell.wide == Cell::kSpacer) {
                ++c;
                continue;
            }
            const uint16_t cell_flags = cell.flags.bits & kStyleFlags;
            if (cell.fg != fg || cell.bg != bg || cell_flags != flags) {
                if ((flags & ~cell_flags) != 0) {
                    out += "\x1b[m";
                    fg = Color{};
                    bg = Color{};
                    flags = 0;
                }
                for (const auto& f : kSgrFlags)
                    if ((cell_flags & f.flag.bits) && !(flags & f.flag.bits))
                        fmt::format_to(std::back_inserter(out), "\x1b[{}m", f.code);
                flags = cell_flags;
                if (cell.fg != fg) {
                    push_sgr_color(out, cell.fg, true);
                    fg = cell.fg;
                }
                if (cell.bg != bg) {
                    push_sgr_color(out, cell.bg, false);
                    bg = cell.bg;
                }
            }
            grid::append_utf8(out, cell.codepoint);
            for (char32_t mark : cell.combining)
                if (mark != 0) grid::append_utf8(out, mark);
            c += cell.wide == Cell::kLeftHalf ? 2 : 1;
        }
    }
    fmt::format_to(std::back_inserter(out), "\x1b[m\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
    if (cursor.visible) out += "\x1b[?25h";
    return out;
}

}  // namespace brek::renderer::cli
