#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brek::terminal {
namespace {

TEST(Terminal, NewTerminalStartsInItsInitialState) {
    Terminal t(80, 24);
    EXPECT_EQ(t.mode().bits, 0x0Au);
    EXPECT_EQ(t.title(), "");
    EXPECT_EQ(t.working_directory(), "");
    EXPECT_EQ(t.cols(), 80u);
    EXPECT_EQ(t.rows(), 24u);
    EXPECT_EQ(t.cursor().row, 0u);
    EXPECT_EQ(t.cursor().col, 0u);
    EXPECT_TRUE(t.cursor().visible);
}

TEST(Terminal, PrintsTextAndMovesTheCursor) {
    Terminal t(20, 5);
    t.process("hello\r\nworld\x1b[3;5Hx\x1b]0;my title\x07");
    EXPECT_EQ(t.line_text(0), "hello");
    EXPECT_EQ(t.line_text(1), "world");
    EXPECT_EQ(t.line_text(2), "    x");
    EXPECT_EQ(t.cursor().row, 2u);
    EXPECT_EQ(t.cursor().col, 5u);
    EXPECT_EQ(t.title(), "my title");
}


std::vector<std::string> screen(const Terminal& t) {
    std::vector<std::string> out;
    for (size_t i = 0; i < t.rows(); ++i) out.push_back(t.line_text(i));
    return out;
}

// Sequences and the screen they must leave, on a 10x4 terminal.
TEST(Terminal, EscapeSequencesProduceTheirScreens) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> screen;
        size_t row;
        size_t col;
    };
    const std::vector<Case> cases = {
        {"plain text wraps", "abcdefghijkl", {"abcdefghij", "kl", "", ""}, 1, 2},
        {"CR LF", "ab\r\ncd", {"ab", "cd", "", ""}, 1, 2},
        {"LF keeps the column", "ab\ncd", {"ab", "  cd", "", ""}, 1, 4},
        {"backspace", "abc\b\bX", {"aXc", "", "", ""}, 0, 2},
        {"cursor position", "\x1b[2;3Hx", {"", "  x", "", ""}, 1, 3},
        {"clamped position", "\x1b[99;99Hx", {"", "", "", "         x"}, 3, 9},
        {"relative moves", "\x1b[2B\x1b[3Cx\x1b[Ay\x1b[2Dz", {"", "   zy", "   x", ""}, 1, 4},
        {"column and row", "\x1b[4G\x1b[2dx", {"", "   x", "", ""}, 1, 4},
        {"erase line", "abcdef\x1b[3G\x1b[K", {"ab", "", "", ""}, 0, 2},
        {"erase display", "aa\r\nbb\r\ncc\x1b[2;1H\x1b[J", {"aa", "", "", ""}, 1, 0},
        {"erase chars", "abcdef\x1b[2G\x1b[3X", {"a   ef", "", "", ""}, 0, 1},
        {"insert and delete chars", "abcdef\x1b[2G\x1b[2@\x1b[4G\x1b[P", {"a  cdef", "", "", ""}, 0, 3},
        {"insert line", "1\r\n2\r\n3\x1b[2H\x1b[L", {"1", "", "2", "3"}, 1, 0},
        {"delete line", "1\r\n2\r\n3\x1b[1H\x1b[M", {"2", "3", "", ""}, 0, 0},
        {"scroll up and down", "1\r\n2\r\n3\x1b[S", {"2", "3", "", ""}, 2, 1},
        {"scroll down", "1\r\n2\x1b[2T", {"", "", "1", "2"}, 1, 1},
        {"region scrolls alone", "top\x1b[2;3r\x1b[3H1\r\n2\r\n3", {"top", "2", "3", ""}, 2, 1},
        {"reverse index at top", "a\x1b[H\x1bMb", {"b", "a", "", ""}, 0, 1},
        {"next line", "ab\x1b" "Ec", {"ab", "c", "", ""}, 1, 1},
        {"save and restore", "ab\x1b" "7\x1b[3;3Hx\x1b" "8y", {"aby", "", "  x", ""}, 0, 3},
        {"tab stops", "a\tb", {"a       b", "", "", ""}, 0, 9},
        {"tab past the last stop", "\x1b[9Gx\tz", {"        xz", "", "", ""}, 0, 9},
        {"DEC graphics", "\x1b(0qx\x1b(Bq", {"─│q", "", "", ""}, 0, 3},
        {"wide text", "中文字幕abc", {"中文字幕ab", "c", "", ""}, 1, 1},
        {"REP repeats the last character", "ab\x1b[3b\r\n中\x1b[b", {"abbbb", "中中", "", ""}, 1, 4},
        {"REP after a wrap", "\x1b[1;9Hxy\x1b[2b", {"        xy", "yy", "", ""}, 1, 2},
        {"REP beyond a screenful stops there", "\x1b[4;10Hz\x1b[65535b", {"zzzzzzzzzz", "zzzzzzzzzz", "zzzzzzzzzz", "zzzzzzzzzz"}, 3, 9},
        {"insert mode", "abc\x1b[1G\x1b[4hXY\x1b[4lZ", {"XYZbc", "", "", ""}, 0, 3},
        {"insert mode pushes off the edge", "abcdefghij\x1b[1G\x1b[4hX", {"Xabcdefghi", "", "", ""}, 0, 1},
        {"auto-wrap off", "\x1b[?7labcdefghijkl", {"abcdefghil", "", "", ""}, 0, 9},
        {"auto-wrap off and back on", "\x1b[?7labcdefghijk\x1b[?7hlm", {"abcdefghil", "m", "", ""}, 1, 1},
        {"tab stops set and cleared", "\x1b[3g\x1b[4G\x1bH\x1b[1G\tx\tz", {"   x     z", "", "", ""}, 0, 9},
        {"clearing one tab stop", "\x1b[9G\x1b[g\x1b[1G\tx", {"         x", "", "", ""}, 0, 9},
        {"back and forward tabs", "\x1b[10G\x1b[Zx\x1b[1G\x1b[2Iy", {"        xy", "", "", ""}, 0, 9},
        {"origin mode addresses the region", "\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;1Hy", {"", "x", "y", ""}, 2, 1},
        {"screen alignment", "ab\x1b[2;3r\x1b#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
        {"G1 by shift out and in", "\x1b)0\x0eqx\x0fq", {"─│q", "", "", ""}, 0, 3},
        {"character sets saved with the cursor", "\x1b(0q\x1b" "7\x1b[2;1H\x1b(Bq\x1b" "8q", {"──", "q", "", ""}, 0, 2},
        {"full reset", "ab\x1b[31m\x1b(0\x1b" "cxq", {"xq", "", "", ""}, 0, 2},
        {"soft reset keeps text and cursor", "ab\x1b[4h\x1b[?7l\x1b[!p\x1b[1Gxyzdefghijkl",
         {"xyzdefghij", "kl", "", ""}, 1, 2},
        {"next and previous line", "ab\x1b[2Ec\x1b[Fd", {"ab", "d", "c", ""}, 1, 1},
        {"combining marks stay with their character", "e\xcc\x81x", {"e\xcc\x81x", "", "", ""}, 0, 2},
        {"a joined emoji takes two columns",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbbx", {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbbx", "", "", ""}, 0, 3},
        {"conjoining jamo make one syllable", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xabx",
         {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xabx", "", "", ""}, 0, 3},
        {"bell, clipboard and marks change nothing", "\a\x1b]52;c;aGk=\x07\x1b]133;A\x07", {"", "", "", ""}, 0, 0},
    };
    for (const auto& c : cases) {
        Terminal t(10, 4);
        t.process(c.input);
        EXPECT_EQ(screen(t), c.screen) << c.name;
        EXPECT_EQ(t.cursor().row, c.row) << c.name;
        EXPECT_EQ(t.cursor().col, c.col) << c.name;
    }
}

TEST(Terminal, SgrSetsThePenOfPrintedCells) {
    Terminal t(20, 2);
    t.process("\x1b[1;4;31;48;5;200mA\x1b[22;24;38;2;1;2;3mB\x1b[0mC\x1b[7;9mD");
    const Row& r = t.row(0);
    EXPECT_EQ(r[0].flags, CellFlags::BOLD | CellFlags::UNDERLINE);
    EXPECT_EQ(r[0].fg, Color::named(1));
    EXPECT_EQ(r[0].bg, Color::indexed(200));
    EXPECT_EQ(r[1].flags, CellFlags{});
    EXPECT_EQ(r[1].fg, Color::rgb(1, 2, 3));
    EXPECT_EQ(r[1].bg, Color::indexed(200));
    EXPECT_EQ(r[2], (Cell{U'C'}));
    EXPECT_EQ(r[3].flags, CellFlags::INVERSE | CellFlags::STRIKETHROUGH);
}

TEST(Terminal, AlternateScreenRestoresThePrimaryScreen) {
    Terminal t(10, 3);
    t.process("one\r\ntwo");
    t.process("\x1b[?1049h");
    EXPECT_TRUE(t.alt_screen_active());
    EXPECT_EQ(t.mode().bits & TermMode::ALT_SCREEN, TermMode::ALT_SCREEN);
    EXPECT_EQ(screen(t), (std::vector<std::string>{"", "", ""}));
    t.process("\x1b[2;2Hfull screen\x1b[?1049h");  // entering again keeps this screen
    EXPECT_EQ(t.line_text(1), " full scre");
    t.process("\x1b[?1049l");
    EXPECT_FALSE(t.alt_screen_active());
    EXPECT_EQ(screen(t), (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(t.cursor().row, 1u);
    EXPECT_EQ(t.cursor().col, 3u);

    // Leaving without entering changes nothing.
    t.process("\x1b[?1049l");
    EXPECT_EQ(screen(t), (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(t.cursor().col, 3u);
}

TEST(Terminal, AlternateScreensShareTheCursorAndKeepNoScrollback) {
    Terminal t(10, 3);
    t.process("one\x1b[2;3H\x1b[?1049h");
    EXPECT_EQ(t.cursor().row, 1u);  // entering does not move the cursor
    EXPECT_EQ(t.cursor().col, 2u);
    for (int i = 0; i < 20; ++i) t.process("line\r\n");
    EXPECT_EQ(t.scrollback_len(), 0u);
    t.process("\x1b[?1049l");
    EXPECT_EQ(t.line_text(0), "one");

    // 47 and 1047 neither save nor restore: the cursor stays where the
    // alternate screen left it.
    t.process("\x1b[?47h\x1b[3;5Hx\x1b[?47l");
    EXPECT_EQ(screen(t), (std::vector<std::string>{"one", "", ""}));
    EXPECT_EQ(t.cursor().row, 2u);
    EXPECT_EQ(t.cursor().col, 5u);
    t.process("\x1b[?1047h\x1b[1;1Hy\x1b[?1047l");
    EXPECT_EQ(t.line_text(0), "one");
    EXPECT_EQ(t.cursor().row, 0u);
}

TEST(Terminal, EraseSavedLinesDropsTheScrollback) {
    Terminal t(10, 3);
    for (int i = 0; i < 10; ++i) t.process("line\r\n");
    ASSERT_GT(t.scrollback_len(), 0u);
    t.scroll_display_up(3);
    t.process("\x1b[H\x1b[2J\x1b[3J");
    EXPECT_EQ(t.scrollback_len(), 0u);
    EXPECT_EQ(t.display_offset(), 0u);
    t.process("again\r\n\r\n\r\n");
    EXPECT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(t.scrollback_row(0)->text(), "again");
}

TEST(Terminal, NewPenAttributesReachTheCells) {
    Terminal t(20, 2);
    t.process("\x1b[5;53;21mA\x1b[25;55;24mB\x1b[4:3mC\x1b[4mD\x1b[4:0mE");
    const Row& r = t.row(0);
    EXPECT_EQ(r[0].flags, CellFlags::BLINK | CellFlags::OVERLINE | CellFlags::UNDERLINE | CellFlags::DOUBLE_UNDERLINE);
    EXPECT_EQ(r[1].flags, CellFlags{});
    EXPECT_EQ(r[2].flags, CellFlags::UNDERLINE | CellFlags::CURLY_UNDERLINE);
    EXPECT_EQ(r[3].flags, CellFlags::UNDERLINE);
    EXPECT_EQ(r[4].flags, CellFlags{});
    // vim's modifyOtherKeys request leaves the pen alone.
    t.process("\x1b[>4;2mF");
    EXPECT_EQ(r[5].flags, CellFlags{});
}

TEST(Terminal, EnteringTheAlternateScreenReplacesTheSavedCursor) {
    Terminal t(10, 5);
    t.process("\x1b[4;4H\x1b" "7");  // an application saves (3,3)
    t.process("\x1b[2;2H\x1b[?1049h\x1b[?1049l");
    EXPECT_EQ(t.cursor().row, 1u);
    t.process("\x1b" "8");  // the application's save was replaced by the switch
    EXPECT_EQ(t.cursor().row, 1u);
    EXPECT_EQ(t.cursor().col, 1u);
}

TEST(Terminal, CursorVisibilityFollowsModeAndSavedCursor) {
    Terminal t(10, 3);
    t.process("\x1b" "7\x1b[?25l");
    EXPECT_FALSE(t.mode().contains(TermMode::CURSOR_VISIBLE));
    EXPECT_FALSE(t.cursor().visible);
    t.process("\x1b" "8");  // restores the flag saved while visible
    EXPECT_TRUE(t.cursor().visible);
    t.process("\x1b[?25h\x1b[?1;2004;1000;1006;1004;2026;12h\x1b[?7l");
    EXPECT_EQ(t.mode().bits, TermMode::CURSOR_KEYS | TermMode::BRACKETED_PASTE | TermMode::MOUSE_PRESS |
                                 TermMode::MOUSE_SGR | TermMode::FOCUS_TRACKING | TermMode::SYNCHRONIZED_OUTPUT |
                                 TermMode::CURSOR_BLINKING | TermMode::CURSOR_VISIBLE);
    // Without auto-wrap the rest of a long line lands on the last column.
    t.process("abcdefghijkl");
    EXPECT_EQ(t.line_text(0), "abcdefghil");
    EXPECT_EQ(t.line_text(1), "");
}

TEST(Terminal, HyperlinksAreNumberedOncePerTarget) {
    Terminal t(20, 2);
    t.process("\x1b]8;;http://a/\x07" "a\x1b]8;;\x07" "b\x1b]8;id=1;http://b/\x07" "c\x1b]8;;http://a/\x07" "d"
              "\x1b]8;;http://c/\x07" "e\x1b[0mf");
    const Row& r = t.row(0);
    EXPECT_EQ(r[0].hyperlink, 1u);
    EXPECT_EQ(r[1].hyperlink, 0u);
    EXPECT_EQ(r[2].hyperlink, 2u);
    EXPECT_EQ(r[3].hyperlink, 1u);
    EXPECT_EQ(r[4].hyperlink, 3u);
    EXPECT_EQ(r[5].hyperlink, 0u);  // SGR 0 ends the link
    EXPECT_EQ(t.hyperlink_target(1), "http://a/");
    EXPECT_EQ(t.hyperlink_target(3), "http://c/");
    EXPECT_EQ(t.hyperlink_target(0), "");
    EXPECT_EQ(t.hyperlink_target(4), "");
}

TEST(Terminal, AnswersColourDeviceAndCursorQueries) {
    Terminal t(10, 2);
    t.process("\x1b]11;?\x07");
    EXPECT_EQ(t.take_responses(), "\x1b]11;rgb:0b0b/0f0f/1a1a\x07");
    EXPECT_EQ(t.take_responses(), "");
    t.process("\x1b]10;?\x1b\\\x1b]12;?\x07");
    EXPECT_EQ(t.take_responses(), "\x1b]10;rgb:eeee/f2f2/f7f7\x1b\\\x1b]12;rgb:eeee/f2f2/f7f7\x07");
    t.set_default_background({0x12, 0xab, 0x00});
    t.process("\x1b]11;?\x07");
    EXPECT_EQ(t.take_responses(), "\x1b]11;rgb:1212/abab/0000\x07");
    // Device attributes and status, as an xterm-compatible terminal answers them.
    t.process("\x1b[c\x1b[>c\x1b[5n");
    EXPECT_EQ(t.take_responses(), "\x1b[?1;2c\x1b[>0;10;1c\x1b[0n");
    // The cursor position, 1-based, and counted from the region's top in origin mode.
    t.process("\x1b[2;7H\x1b[6n");
    EXPECT_EQ(t.take_responses(), "\x1b[2;7R");
    Terminal o(10, 5);
    o.process("\x1b[3;5r\x1b[?6h\x1b[2;4H\x1b[6n");
    EXPECT_EQ(o.take_responses(), "\x1b[2;4R");
    EXPECT_EQ(o.cursor().row, 3u);
    // Clipboard reads, colour settings and unknown queries get no answer.
    t.process("\x1b]52;c;?\x07\x1b]11;#000000\x07\x1b[?6n\x1b[5c");
    EXPECT_FALSE(t.has_responses());
}

TEST(Terminal, KeepsTitleFolderAndNotifications) {
    Terminal t(10, 2);
    t.process("\x1b]2;build\x07\x1b]7;file:///home/u\x07\x1b]777;notify;Done;all green\x07");
    EXPECT_EQ(t.title(), "build");
    EXPECT_EQ(t.working_directory(), "file:///home/u");
    const auto n = t.take_notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0], (PendingNotify{"Done", "all green", ""}));
    EXPECT_TRUE(t.take_notifications().empty());
    // They survive screen switches.
    t.process("\x1b[?1049h\x1b[?1049l");
    EXPECT_EQ(t.title(), "build");
}

TEST(Terminal, ResizeReflowsBothScreens) {
    Terminal t(8, 3);
    t.process("abcdefghij\r\n");
    t.process("\x1b[?1049h\x1b[HALT");
    t.resize(4, 3);
    EXPECT_EQ(t.cols(), 4u);
    EXPECT_EQ(t.line_text(0), "ALT");
    t.process("\x1b[?1049l");
    // The primary screen was reflowed while set aside; the cursor's empty
    // line stays on screen and pushes the first row into the scrollback.
    EXPECT_EQ(screen(t), (std::vector<std::string>{"efgh", "ij", ""}));
    ASSERT_EQ(t.scrollback_len(), 1u);
    EXPECT_EQ(t.scrollback_row(0)->text(), "abcd");
    t.process("\t\t");
    EXPECT_EQ(t.cursor().col, 3u);  // tab stops follow the new width
    t.resize(0, 0);
    EXPECT_EQ(t.cols(), 1u);
    EXPECT_EQ(t.rows(), 1u);
    t.process("still works");
}

TEST(Terminal, TabStopsAreEveryEightColumns) {
    Terminal t(80, 2);
    t.process("\x1b[76G\t");
    EXPECT_EQ(t.cursor().col, 79u);
    EXPECT_EQ(default_tabs(17), (std::vector<bool>{false, false, false, false, false, false, false, false, true,
                                                    false, false, false, false, false, false, false, true}));
}

TEST(Terminal, SurvivesHugeAndMalformedInputWithBoundedMemory) {
    Terminal t(80, 24);
    t.process("\x1b]0;" + std::string(1 << 20, 'x') + "\x07");
    EXPECT_EQ(t.title(), "");
    std::string csi = "\x1b[";
    for (int i = 0; i < 10000; ++i) csi += "38;5;1;";
    t.process(csi + "mX");
    EXPECT_EQ(t.row(0)[0].fg, Color::indexed(1));
    const size_t before = t.grid_heap_bytes();
    std::string lines;
    for (int i = 0; i < 30000; ++i) lines += "line\r\n";
    t.process(lines);
    EXPECT_EQ(t.scrollback_len(), grid::kScrollbackLimit);
    EXPECT_LE(t.grid_heap_bytes(), (24 + grid::kScrollbackLimit) * (2 * sizeof(Row) + 80 * sizeof(grid::Cell)));
    EXPECT_GT(t.grid_heap_bytes(), before);
    std::string junk;
    for (int i = 0; i < 100000; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xff));
    t.process(junk);
    t.process("\x1b[H\x1b[2J\x1b[0mok");
    EXPECT_EQ(t.line_text(0), "ok");
}

TEST(Terminal, ProcessingAgreesWithApplyingTheParsedOperations) {
    // Processing takes fast paths (ASCII runs, CSI parameters) that applying
    // a parsed operation list does not; the screens must still be identical.
    const std::vector<std::string> inputs = {
        std::string("\xe4\x98\xad\b\x1b[\xef@0;ti\0\xd8\r\x83", 15),
        "中文\x1b[2G\x1b[@abc\x1b[1;3Hxy\x1b[P\x1b[3Xz",
        "\x1b(0lqqk\x1b(Bok\x1b[?1049h\x1b[5;5Hfull\x1b[?1049l",
        "abcdefghijklmnop\x1b[1;9H\x1b[2@中中\x1b[1;1H\x1b[4P",
    };
    for (const auto& input : inputs) {
        Terminal direct(8, 3), replayed(8, 3);
        parser::Parser parser;
        direct.process(input);
        for (const auto& op : parser.process(input)) replayed.apply(op);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(direct.row(i).cells, replayed.row(i).cells) << input << " row " << i;
        EXPECT_EQ(direct.cursor().col, replayed.cursor().col) << input;
    }
}

TEST(Terminal, WhatTheChildMakesItHoldIsBounded) {
    Terminal t(10, 2);
    std::string queries;
    for (int i = 0; i < 10000; ++i) queries += "\x1b]11;?\x07";
    t.process(queries);
    const std::string replies = t.take_responses();
    EXPECT_LE(replies.size(), Terminal::kMaxResponseBytes + 64);
    EXPECT_EQ(replies.substr(0, 24), "\x1b]11;rgb:0b0b/0f0f/1a1a\x07");
    t.process("\x1b]11;?\x07");  // taking the replies makes room again
    EXPECT_TRUE(t.has_responses());

    std::string notes;
    for (int i = 0; i < 1000; ++i) notes += "\x1b]777;notify;T;b\x07";
    t.process(notes);
    EXPECT_EQ(t.take_notifications().size(), Terminal::kMaxPendingNotifications);

    // Distinct link targets stop being recorded at the budget; known ones still work.
    t.process("\x1b]8;;first\x07" "a");
    const std::string big(60000, 'u');
    for (int i = 0; i < 200; ++i) t.process("\x1b]8;;" + big + std::to_string(i) + "\x07x");
    t.process("\x1b]8;;" + big + "new\x07y");
    EXPECT_EQ(t.grid().pen().hyperlink, 0u);
    t.process("\x1b]8;;first\x07z");
    EXPECT_EQ(t.grid().pen().hyperlink, 1u);
}

TEST(Terminal, AppliesOperationsHandedToIt) {
    Terminal t(10, 2);
    t.apply(parser::op::Print{U'z'});
    t.apply(parser::op::Goto{1, 5});
    t.apply(parser::op::SetTitle{"x"});
    EXPECT_EQ(t.line_text(0), "z");
    EXPECT_EQ(t.cursor().row, 1u);
    EXPECT_EQ(t.title(), "x");
}

}  // namespace
}  // namespace brek::terminal
