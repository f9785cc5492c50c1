#include "grid/grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brek::grid {
namespace {

void put(Grid& g, std::u32string_view text) {
    for (char32_t c : text) g.print(c);
}

// One string per screen line, trailing blanks trimmed.
std::vector<std::string> screen(const Grid& g) {
    std::vector<std::string> out;
    for (size_t i = 0; i < g.rows(); ++i) out.push_back(g.row(i).text());
    return out;
}

std::vector<std::string> lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Grid, FullRowDefersTheWrapUntilTheNextCharacter) {
    Grid g(5, 3);
    put(g, U"abcde");
    EXPECT_EQ(g.cursor_col(), 4u);
    EXPECT_TRUE(g.wrap_pending());
    EXPECT_FALSE(g.row(0).wrapped());

    // A carriage return cancels the wrap and marks nothing.
    g.cursor_to_col(0);
    EXPECT_FALSE(g.wrap_pending());
    EXPECT_FALSE(g.row(0).wrapped());

    // A further character after a full row marks the row and continues below.
    Grid h(5, 3);
    put(h, U"abcdef");
    EXPECT_TRUE(h.row(0).wrapped());
    EXPECT_EQ(screen(h), lines({"abcde", "f", ""}));
    EXPECT_EQ(h.cursor_row(), 1u);
    EXPECT_EQ(h.cursor_col(), 1u);
}

TEST(Grid, LinefeedKeepsThePendingWrap) {
    Grid g(5, 4);
    put(g, U"abcde");
    g.linefeed();
    EXPECT_TRUE(g.wrap_pending());
    put(g, U"f");
    // The pending wrap moves one more line down.
    EXPECT_EQ(screen(g), lines({"abcde", "", "f", ""}));
}

TEST(Grid, WideCharacterOnTheLastColumnWrapsWhole) {
    Grid g(5, 3);
    put(g, U"abcdX");
    g.cursor_to_col(4);
    put(g, U"中");
    EXPECT_TRUE(g.row(0).wrapped());
    EXPECT_EQ(g.row(0)[4].codepoint, U'X');  // the last cell keeps its content
    EXPECT_EQ(g.row(1)[0].codepoint, U'中');
    EXPECT_EQ(g.row(1)[0].wide, Cell::kLeftHalf);
    EXPECT_EQ(g.row(1)[1].wide, Cell::kSpacer);
    EXPECT_EQ(g.cursor_row(), 1u);
    EXPECT_EQ(g.cursor_col(), 2u);

    // A wide character filling the last two columns leaves the wrap pending.
    Grid h(4, 2);
    put(h, U"ab中");
    EXPECT_TRUE(h.wrap_pending());
    EXPECT_EQ(h.cursor_col(), 3u);
    put(h, U"x");
    EXPECT_EQ(screen(h), lines({"ab中", "x"}));
}

TEST(Grid, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
    Grid g(6, 1);
    put(g, U"中文");
    g.cursor_to_col(1);  // the right half of 中
    put(g, U"x");
    EXPECT_EQ(g.row(0).text(), " x文");
    EXPECT_EQ(g.row(0)[0].wide, Cell::kNarrow);

    g.cursor_to_col(2);  // the left half of 文
    put(g, U"y");
    EXPECT_EQ(g.row(0).text(), " xy");
    EXPECT_EQ(g.row(0)[3].wide, Cell::kNarrow);

    // The ASCII fast path repairs both ends of its run the same way.
    Grid h(6, 1);
    put(h, U"中文中");
    h.cursor_to_col(1);
    h.print_ascii("abc", 3);
    EXPECT_EQ(h.row(0).text(), " abc中");
}

TEST(Grid, CombiningCharactersAttachToTheCellBefore) {
    Grid g(10, 2);
    put(g, U"中\u0301");
    EXPECT_EQ(g.row(0)[0].combining_len, 1);
    EXPECT_EQ(g.row(0)[0].as_string(), "中\u0301");

    put(g, U"e\u0301\u0302\u0303\u0304");  // the fourth mark is dropped
    EXPECT_EQ(g.row(0)[2].combining_len, 3);
    EXPECT_EQ(g.row(0)[2].as_string(), "e\u0301\u0302\u0303");
    EXPECT_EQ(g.cursor_col(), 3u);

    g.cursor_to(1, 0);
    put(g, U"\u0301");  // nothing to attach to at column 0
    EXPECT_EQ(g.row(1)[0], Cell{});

    // With a wrap pending the mark goes to the last cell, not to the next row.
    Grid h(3, 2);
    put(h, U"abc\u0301");
    EXPECT_EQ(h.row(0)[2].as_string(), "c\u0301");
    EXPECT_TRUE(h.wrap_pending());
}

TEST(Grid, OneColumnGridPrintsWideCharactersNarrow) {
    Grid g(1, 3);
    put(g, U"中文");
    EXPECT_EQ(screen(g), lines({"中", "文", ""}));
    EXPECT_EQ(g.row(0)[0].wide, Cell::kNarrow);
}

TEST(Grid, ErasingFillsWithThePensColoursAndAttributes) {
    Grid g(4, 3);
    put(g, U"abcdefghijkl");
    g.pen().bg = Color::named(4);
    g.pen().flags = CellFlags::UNDERLINE | CellFlags::BOLD;
    g.pen().hyperlink = 7;
    g.cursor_to(1, 2);
    g.erase_in_line(0);
    EXPECT_EQ(screen(g), lines({"abcd", "ef", "ijkl"}));
    const Cell& erased = g.row(1)[3];
    EXPECT_EQ(erased.bg, Color::named(4));
    EXPECT_EQ(erased.flags, CellFlags::UNDERLINE | CellFlags::BOLD);
    EXPECT_EQ(erased.hyperlink, 0u);
    EXPECT_FALSE(erased.flags.contains(CellFlags::WRAPLINE));

    g.erase_in_line(1);
    EXPECT_EQ(screen(g), lines({"abcd", "", "ijkl"}));
    g.erase_in_display(3);  // not a mode this grid knows: nothing changes
    EXPECT_EQ(screen(g), lines({"abcd", "", "ijkl"}));
    g.cursor_to(1, 0);
    g.erase_in_display(0);
    EXPECT_EQ(screen(g), lines({"abcd", "", ""}));
    g.cursor_to(0, 1);
    g.erase_in_display(1);
    EXPECT_EQ(screen(g), lines({"  cd", "", ""}));
    g.erase_in_display(2);
    EXPECT_EQ(screen(g), lines({"", "", ""}));
    EXPECT_EQ(g.scrollback_len(), 0u);
}

TEST(Grid, InsertsDeletesAndErasesCharacters) {
    Grid g(8, 1);
    put(g, U"abcdefgh");
    g.cursor_to_col(2);
    g.insert_chars(2);
    EXPECT_EQ(g.row(0).text(), "ab  cdef");
    g.delete_chars(3);
    EXPECT_EQ(g.row(0).text(), "abdef");
    g.erase_chars(2);
    EXPECT_EQ(g.row(0).text(), "ab  f");
    g.insert_chars(100);
    EXPECT_EQ(g.row(0).text(), "ab");
    EXPECT_EQ(g.cursor_col(), 2u);

    // Cutting a wide character leaves no half behind.
    Grid w(6, 1);
    put(w, U"a中bc");
    w.cursor_to_col(2);  // its right half
    w.delete_chars(1);
    EXPECT_EQ(w.row(0).text(), "a bc");
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(w.row(0)[i].wide, Cell::kNarrow) << i;
    Grid e(6, 1);
    put(e, U"ab中c");
    e.cursor_to_col(1);
    e.erase_chars(2);  // ends on the left half
    EXPECT_EQ(e.row(0).text(), "a   c");
}

TEST(Grid, NoOrphanHalvesAfterInsertingIntoAWideCharacter) {
    Grid g(8, 1);
    put(g, U"中ab");
    g.cursor_to_col(1);  // its right half
    g.insert_chars(1);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(g.row(0)[i].wide, Cell::kNarrow) << i;
    EXPECT_EQ(g.row(0).text(), "   ab");

    // A right half whose left half was erased does not take a narrow neighbour
    // with it when overwritten, whichever printing path writes it.
    for (bool ascii : {false, true}) {
        Grid h(8, 1);
        put(h, U"x中");
        h.row(0)[1] = Cell{};  // the left half is gone, its spacer at column 2 is left over
        h.cursor_to_col(1);
        if (ascii) h.print_ascii("01", 2);
        else put(h, U"01");
        EXPECT_EQ(h.row(0).text(), "x01") << ascii;
    }
}

TEST(Grid, EditingAWrappedRowKeepsItWrapped) {
    // The soft wrap is the row's; shifting cells must not carry it inwards.
    Grid g(4, 2);
    put(g, U"abcdef");
    g.cursor_to(0, 1);
    g.delete_chars(1);
    EXPECT_TRUE(g.row(0).wrapped());
    for (size_t c = 0; c + 1 < 4; ++c) EXPECT_FALSE(g.row(0)[c].flags.contains(CellFlags::WRAPLINE)) << c;
    g.insert_chars(2);
    EXPECT_TRUE(g.row(0).wrapped());
    for (size_t c = 0; c + 1 < 4; ++c) EXPECT_FALSE(g.row(0)[c].flags.contains(CellFlags::WRAPLINE)) << c;
    EXPECT_EQ(g.row(0).text(), "a  c");
}

TEST(Grid, ScrollRegionWithInsertAndDeleteLines) {
    Grid g(3, 6);
    for (const char32_t* s : {U"r0", U"r1", U"r2", U"r3", U"r4", U"r5"}) {
        put(g, s);
        g.cursor_to_col(0);
        if (g.cursor_row() < 5) g.linefeed();
    }
    g.set_scroll_region(1, 5);  // rows 1 to 4
    EXPECT_EQ(g.cursor_row(), 0u);
    EXPECT_EQ(g.cursor_col(), 0u);

    g.cursor_to(2, 1);
    g.insert_lines(1);
    EXPECT_EQ(screen(g), lines({"r0", "r1", "", "r2", "r3", "r5"}));
    g.delete_lines(2);
    EXPECT_EQ(screen(g), lines({"r0", "r1", "r3", "", "", "r5"}));
    g.insert_lines(99);  // bounded by the region
    EXPECT_EQ(screen(g), lines({"r0", "r1", "", "", "", "r5"}));

    // Outside the region nothing happens.
    g.cursor_to(5, 0);
    g.delete_lines(1);
    EXPECT_EQ(g.row(5).text(), "r5");

    // Line feeds at the region's bottom scroll only the region, into no scrollback.
    Grid h(3, 4);
    put(h, U"top");
    h.set_scroll_region(1, 3);
    h.cursor_to(1, 0);
    put(h, U"a");
    h.cursor_to(2, 0);
    put(h, U"b");
    h.linefeed();
    EXPECT_EQ(screen(h), lines({"top", "b", "", ""}));
    EXPECT_EQ(h.scrollback_len(), 0u);
    h.cursor_to(1, 0);
    h.reverse_index();
    EXPECT_EQ(screen(h), lines({"top", "", "b", ""}));

    // Invalid regions are ignored.
    h.cursor_to(3, 2);
    h.set_scroll_region(3, 2);
    h.set_scroll_region(0, 9);
    EXPECT_EQ(h.scroll_top(), 1u);
    EXPECT_EQ(h.cursor_row(), 3u);
}

TEST(Grid, CursorMovesStayInsideTheRegionTheyStartIn) {
    Grid g(10, 10);
    g.set_scroll_region(2, 6);  // rows 2 to 5
    g.cursor_to(4, 0);
    g.cursor_up(10);
    EXPECT_EQ(g.cursor_row(), 2u);
    g.cursor_down(10);
    EXPECT_EQ(g.cursor_row(), 5u);
    g.cursor_to(8, 0);  // below the region
    g.cursor_up(7);
    EXPECT_EQ(g.cursor_row(), 1u);
    g.cursor_to(0, 0);  // above the region: only the screen bounds it
    g.cursor_down(100);
    EXPECT_EQ(g.cursor_row(), 9u);
    g.cursor_to(100, 100);
    EXPECT_EQ(g.cursor_row(), 9u);
    EXPECT_EQ(g.cursor_col(), 9u);
}

TEST(Grid, DeletingLinesFromTheTopOfTheScreenFeedsTheScrollback) {
    Grid g(3, 3);
    put(g, U"aaabbbccc");
    g.cursor_to(0, 0);
    g.delete_lines(2);
    EXPECT_EQ(screen(g), lines({"ccc", "", ""}));
    ASSERT_EQ(g.scrollback_len(), 2u);
    EXPECT_EQ(g.scrollback_row(0)->text(), "bbb");
    EXPECT_EQ(g.scrollback_row(1)->text(), "aaa");
    EXPECT_EQ(g.scrollback_row(2), nullptr);
}

TEST(Grid, ScrollbackIsBoundedAndTheViewCannotPassIt) {
    Grid g(4, 2);
    const size_t total = kScrollbackLimit + 50;
    for (size_t i = 0; i < total; ++i) {
        g.print_ascii(std::to_string(i % 10000).c_str(), std::to_string(i % 10000).size());
        g.cursor_to_col(0);
        g.linefeed();
    }
    EXPECT_EQ(g.scrollback_len(), kScrollbackLimit);
    // The newest line is just above the screen, the oldest kept one is 10000 lines up.
    EXPECT_EQ(g.scrollback_row(0)->text(), std::to_string((total - 2) % 10000));
    EXPECT_EQ(g.scrollback_row(kScrollbackLimit - 1)->text(), std::to_string((total - 1 - kScrollbackLimit) % 10000));
    const size_t bound = (2 + kScrollbackLimit) * (sizeof(Row) * 2 + 4 * sizeof(Cell));
    EXPECT_LE(g.heap_bytes(), bound);

    g.scroll_display_up(5);
    EXPECT_EQ(g.display_offset(), 5u);
    EXPECT_EQ(g.view_row(0).text(), g.scrollback_row(4)->text());
    EXPECT_EQ(&g.view_row(5), &g.row(0));
    g.scroll_display_up(1000000);
    EXPECT_EQ(g.display_offset(), kScrollbackLimit);
    g.scroll_display_down(3);
    EXPECT_EQ(g.display_offset(), kScrollbackLimit - 3);
}

// Lines are not the only bound: one very wide terminal must not keep
// hundreds of megabytes of history.
TEST(Grid, ScrollbackIsBoundedInBytesForWideTerminals) {
    Grid g(65535, 1);
    for (int i = 0; i < 100; ++i) {
        g.print_ascii("x", 1);
        g.cursor_to_col(0);
        g.linefeed();
    }
    const size_t row_bytes = 65535 * sizeof(Cell);
    EXPECT_EQ(g.scrollback_len(), kScrollbackBytes / row_bytes);
    EXPECT_LE(g.heap_bytes(), kScrollbackBytes + row_bytes + 128 * sizeof(Row));
    EXPECT_EQ(g.scrollback_row(0)->text(), "x");
}

TEST(Grid, ResizeRewrapsSoftWrappedLines) {
    Grid g(80, 5);
    std::u32string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char32_t>(U'a' + i % 26);
    put(g, text);
    g.cursor_to_col(0);
    g.linefeed();
    put(g, U"next");
    ASSERT_TRUE(g.row(0).wrapped());

    g.resize(40, 5);
    EXPECT_TRUE(g.row(0).wrapped());
    EXPECT_TRUE(g.row(1).wrapped());
    EXPECT_FALSE(g.row(2).wrapped());
    EXPECT_EQ(g.row(2).text().size(), 20u);
    EXPECT_EQ(g.row(3).text(), "next");
    for (size_t i = 0; i < 3; ++i) {
        // WRAPLINE sits only on the last cell of a row.
        for (size_t c = 0; c + 1 < 40; ++c) EXPECT_FALSE(g.row(i)[c].flags.contains(CellFlags::WRAPLINE));
    }

    g.resize(80, 5);
    std::string expected;
    for (char32_t c : text) expected.push_back(static_cast<char>(c));
    EXPECT_EQ(g.row(0).text() + g.row(1).text(), expected);
    EXPECT_TRUE(g.row(0).wrapped());
    EXPECT_EQ(g.row(2).text(), "next");
    EXPECT_EQ(g.cols(), 80u);
}

TEST(Grid, LineOfExactlyTheNewWidthIsNotJoinedWithTheNext) {
    Grid g(10, 4);
    put(g, U"abcdefgh");
    g.cursor_to_col(0);
    g.linefeed();
    put(g, U"ij");
    g.resize(4, 4);
    EXPECT_EQ(screen(g), lines({"abcd", "efgh", "ij", ""}));
    EXPECT_TRUE(g.row(0).wrapped());
    EXPECT_FALSE(g.row(1).wrapped());
    g.resize(10, 4);
    EXPECT_EQ(screen(g), lines({"abcdefgh", "ij", "", ""}));
}

TEST(Grid, ShrinkingRowsMovesTopRowsIntoTheScrollback) {
    Grid g(5, 6);
    put(g, U"l1");
    for (const char32_t* s : {U"l2", U"l3", U"l4"}) {
        g.cursor_to_col(0);
        g.linefeed();
        put(g, s);
    }
    // Two blank rows below the text are not carried over.
    g.resize(5, 2);
    EXPECT_EQ(screen(g), lines({"l3", "l4"}));
    ASSERT_EQ(g.scrollback_len(), 2u);
    EXPECT_EQ(g.scrollback_row(0)->text(), "l2");
    EXPECT_EQ(g.scrollback_row(1)->text(), "l1");
    EXPECT_EQ(g.cursor_row(), 1u);

    g.resize(5, 6);
    EXPECT_EQ(screen(g), lines({"l1", "l2", "l3", "l4", "", ""}));
    EXPECT_EQ(g.scrollback_len(), 0u);
}

TEST(Grid, ResizeCarriesTheCursorWithItsText) {
    // A prompt below a long wrapped line: when narrowing pushes the prompt
    // down, the cursor must follow it or the next keystroke lands in the
    // wrong line.
    Grid g(20, 10);
    put(g, U"0123456789012345678901234");  // wraps once
    g.cursor_to_col(0);
    g.linefeed();
    put(g, U"$ ls");
    ASSERT_EQ(g.cursor_row(), 2u);
    ASSERT_EQ(g.cursor_col(), 4u);
    g.resize(10, 10);
    EXPECT_EQ(g.row(3).text(), "$ ls");
    EXPECT_EQ(g.cursor_row(), 3u);
    EXPECT_EQ(g.cursor_col(), 4u);

    // Blank lines between the text and the cursor survive the trim.
    Grid h(10, 6);
    put(h, U"x");
    h.cursor_to(3, 2);
    h.resize(12, 6);
    EXPECT_EQ(h.cursor_row(), 3u);
    EXPECT_EQ(h.cursor_col(), 2u);
}

TEST(Grid, ResizeKeepsWideCharactersWhole) {
    Grid g(6, 3);
    put(g, U"ab中文");  // exactly six columns
    put(g, U"x");
    g.resize(5, 3);
    // 文 no longer fits after "ab中" and moves down whole.
    EXPECT_EQ(screen(g), lines({"ab中", "文x", ""}));
    EXPECT_EQ(g.row(1)[0].wide, Cell::kLeftHalf);
    EXPECT_EQ(g.row(1)[1].wide, Cell::kSpacer);
    EXPECT_TRUE(g.row(0).wrapped());
    g.resize(1, 3);  // too narrow for any wide character: no endless loop
    EXPECT_EQ(g.cols(), 1u);
}

TEST(Grid, NarrowingAndWideningAgainKeepsEveryLineOfHistory) {
    // A full scrollback of lines as wide as the screen: narrowing needs three
    // rows for each, and none of them may be dropped for it.
    Grid g(90, 10);
    std::string line(90, 'x');
    const size_t total = kScrollbackLimit + 10;
    for (size_t i = 0; i < total; ++i) {
        const std::string tag = std::to_string(i);
        std::copy(tag.begin(), tag.end(), line.begin());
        g.print_ascii(line.data(), line.size());
        g.cursor_to_col(0);
        g.linefeed();
    }
    ASSERT_EQ(g.scrollback_len(), kScrollbackLimit);
    const std::string oldest = g.scrollback_row(kScrollbackLimit - 1)->text();
    const size_t before = g.heap_bytes();

    g.resize(30, 10);
    EXPECT_EQ(g.scrollback_len() + g.rows(), 3 * (kScrollbackLimit + 9) + 1);
    // The same cells in more, shorter rows: memory grows by little more than row records.
    EXPECT_LE(g.heap_bytes(), before + 3 * (kScrollbackLimit + 10) * sizeof(Row) + before / 10);

    g.resize(90, 10);
    ASSERT_EQ(g.scrollback_len(), kScrollbackLimit);
    EXPECT_EQ(g.scrollback_row(kScrollbackLimit - 1)->text(), oldest);
    EXPECT_EQ(g.row(8).text().substr(0, 5), std::to_string(total - 1));

    // New output then ages the oldest lines out as before.
    g.print_ascii("new", 3);
    g.linefeed();
    EXPECT_EQ(g.scrollback_len(), kScrollbackLimit);
}

TEST(Grid, BlankTailsAreNotStored) {
    Grid g(200, 3);
    put(g, U"short");
    EXPECT_EQ(g.row(0).size(), 5u);
    EXPECT_EQ(g.row(1).size(), 0u);
    EXPECT_EQ(g.row(1)[150], Cell{});  // reads past the stored cells are default blanks
    g.cursor_to_col(2);
    g.erase_in_line(0);
    EXPECT_EQ(g.row(0).size(), 2u);
    EXPECT_EQ(g.row(0).text(), "sh");
    // A coloured erase is stored: the blanks carry the pen's background.
    g.pen().bg = Color::indexed(4);
    g.erase_in_line(0);
    EXPECT_EQ(g.row(0).size(), 200u);
    EXPECT_EQ(g.row(0)[199].bg, Color::indexed(4));
    g.pen() = Cell{};
    g.erase_in_display(2);
    EXPECT_EQ(g.row(0).size(), 0u);
    // Insertion and deletion on a short row leave it short.
    g.cursor_to(0, 0);
    put(g, U"abc");
    g.cursor_to_col(0);
    g.insert_chars(2);
    EXPECT_EQ(g.row(0).text(), "  abc");
    EXPECT_EQ(g.row(0).size(), 5u);
    g.delete_chars(3);
    EXPECT_EQ(g.row(0).text(), "bc");
    EXPECT_EQ(g.row(0).size(), 2u);
}

TEST(Grid, StorageScrollReusesTheOldestRowOnceFull) {
    Storage s(2, 3, 2);
    Cell tmpl;
    tmpl.bg = Color::indexed(9);
    for (int i = 0; i < 5; ++i) s.scroll_up_visible(tmpl);
    EXPECT_EQ(s.used, 4u);
    EXPECT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.start, 3u % 4u);
    EXPECT_EQ(s.screen_line(1)[0].bg, Color::indexed(9));
}

}  // namespace
}  // namespace brek::grid
