// Feeds arbitrary bytes and resizes to the terminal. Besides the sanitizers'
// checks it asserts the grid's invariants after every step, and that
// applying the parser's operation list gives exactly the screen that direct
// processing gives (the two paths share the translation but not the driver).
//
// Input: two bytes for the initial size, then commands. A command byte with
// the top bit set resizes to the next two bytes; 0x40 scrolls the view; any
// other value n feeds the next n + 1 bytes.

#include "parser/parser.h"
#include "terminal/terminal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using brek::terminal::Terminal;

// Names the failed condition before aborting, so a crash report says which invariant broke.
void check_at(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}
#define check(condition) check_at((condition), #condition)

void check_invariants(const Terminal& t) {
    const auto& g = t.grid();
    check(g.cols() == t.cols() && g.rows() == t.rows());
    check(g.cursor_row() < g.rows() && g.cursor_col() < g.cols());
    check(g.scroll_top() <= g.scroll_bottom() && g.scroll_bottom() < g.rows());
    // The alternate screen keeps no history; the primary's may outgrow the
    // limit only by what a narrowing reflow needed to keep every line.
    check(!t.alt_screen_active() || g.scrollback_len() == 0);
    check(g.display_offset() <= g.scrollback_len());
    for (size_t i = 0; i < g.rows(); ++i) {
        const auto& row = g.row(i);
        check(row.size() <= g.cols());
        for (size_t c = 0; c < row.size(); ++c) {
            const auto& cell = row[c];
            check(cell.wide <= 2 && cell.combining_len <= 3);
            // A soft wrap marks only the last column of a full row.
            check(!cell.flags.contains(brek::grid::CellFlags::WRAPLINE) || (c + 1 == g.cols()));
        }
    }
    for (size_t i = 0; i < g.rows(); ++i) (void)t.view_row(i).text();
}

bool same_screen(const Terminal& a, const Terminal& b) {
    if (a.cols() != b.cols() || a.rows() != b.rows()) return false;
    if (a.cursor().row != b.cursor().row || a.cursor().col != b.cursor().col) return false;
    if (a.mode() != b.mode() || a.title() != b.title() || a.scrollback_len() != b.scrollback_len()) return false;
    for (size_t i = 0; i < a.rows(); ++i) {
        for (size_t c = 0; c < a.cols(); ++c)
            if (a.row(i)[c] != b.row(i)[c]) return false;
    }
    return true;
}

size_t dim(uint8_t v, size_t most) { return 1 + v % most; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t cols = dim(data[0], 100);
    const size_t rows = dim(data[1], 40);
    Terminal direct(cols, rows);
    Terminal replayed(cols, rows);
    brek::parser::Parser parser;
    size_t i = 2;
    while (i < size) {
        const uint8_t command = data[i++];
        if (command & 0x80) {
            if (i + 2 > size) break;
            const size_t c = data[i] % 130;  // 0 is allowed: the terminal raises it to 1
            const size_t r = data[i + 1] % 45;
            direct.resize(c, r);
            replayed.resize(c, r);
            i += 2;
        } else if (command == 0x40) {
            direct.scroll_display_up(7);
            replayed.scroll_display_up(7);
        } else {
            const size_t n = std::min<size_t>(command + 1, size - i);
            direct.process(std::span(data + i, n));
            for (const auto& op : parser.process(std::span(data + i, n))) replayed.apply(op);
            i += n;
        }
        check_invariants(direct);
        check(same_screen(direct, replayed));
        (void)direct.take_responses();
        (void)direct.take_notifications();
    }
    return 0;
}
