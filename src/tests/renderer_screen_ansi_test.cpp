#include "renderer/cli/screen_ansi.h"

#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <string>

using brek::renderer::cli::encode_screen;
using brek::terminal::Terminal;

namespace {

std::string encode(const Terminal& term) {
    const auto c = term.cursor();
    return encode_screen(term.grid(), {c.row, c.col, c.visible});
}

struct GoldenCase {
    const char* name;
    size_t cols;
    size_t rows;
    const char* input;
    const char* expected;
};

// The bytes a phone receives when it attaches: pinned to the letter, since a
// client replays them onto a terminal it cleared and any drift shows there.
TEST(ScreenAnsi, GoldenScreens) {
    const GoldenCase cases[] = {
        {"plain and trimmed", 12, 3, "hello   \r\n  x",
         "\x1b[?25l\x1b[m\x1b[2J\x1b[H\x1b[1;1Hhello\x1b[2;1H  x\x1b[3;1H\x1b[m\x1b[2;4H\x1b[?25h"},
        {"styles and colours", 40, 3,
         "\x1b[1;31mbold red\x1b[m plain \x1b[92;104mbright\x1b[m\r\n"
         "\x1b[38;5;208mix\x1b[48;5;17mbg\x1b[38;2;1;2;3mrgb\x1b[48;2;250;0;9mx\x1b[m\r\n"
         "\x1b[1;3mbi\x1b[22mi\x1b[23;4mu\x1b[24;7mv\x1b[27;8mh\x1b[28;9ms\x1b[29;2md\x1b[m.",
         "\x1b[?25l\x1b[m\x1b[2J\x1b[H"
         "\x1b[1;1H\x1b[1m\x1b[31mbold red\x1b[m plain \x1b[92m\x1b[104mbright"
         "\x1b[2;1H\x1b[38;5;208m\x1b[49mix\x1b[48;5;17mbg\x1b[38;2;1;2;3mrgb\x1b[48;2;250;0;9mx"
         "\x1b[3;1H\x1b[1m\x1b[3m\x1b[39m\x1b[49mbi\x1b[m\x1b[3mi\x1b[m\x1b[4mu"
         "\x1b[m\x1b[7mv\x1b[m\x1b[8mh\x1b[m\x1b[9ms"
         "\x1b[m\x1b[2md\x1b[m."
         "\x1b[m\x1b[3;10H\x1b[?25h"},
        {"wide, combining and a coloured tail", 10, 2, "\xe6\xbc\xa2\xe5\xad\x97" "e\xcc\x81\x1b[44m  \x1b[m",
         "\x1b[?25l\x1b[m\x1b[2J\x1b[H\x1b[1;1H\xe6\xbc\xa2\xe5\xad\x97"
         "e\xcc\x81\x1b[44m  \x1b[2;1H\x1b[m\x1b[1;8H\x1b[?25h"},
        {"soft wrap keeps the style", 6, 3, "\x1b[33mabcdefghij\x1b[m",
         "\x1b[?25l\x1b[m\x1b[2J\x1b[H\x1b[1;1H\x1b[33mabcdef\x1b[2;1Hghij\x1b[3;1H\x1b[m\x1b[2;5H\x1b[?25h"},
        {"hidden cursor", 8, 2, "ab\r\ncd\x1b[?25l",
         "\x1b[?25l\x1b[m\x1b[2J\x1b[H\x1b[1;1Hab\x1b[2;1Hcd\x1b[m\x1b[2;3H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal term(c.cols, c.rows);
        term.process(std::string_view(c.input));
        EXPECT_EQ(encode(term), c.expected);
    }
}

// A client catching up wants the live screen, not what the local view has
// scrolled back to.
TEST(ScreenAnsi, ScrolledViewStillSendsTheLiveScreen) {
    Terminal term(10, 2);
    term.process(std::string_view("one\r\ntwo\r\nthree\r\nfour"));
    const std::string live = encode(term);
    term.scroll_display_up(2);
    EXPECT_EQ(encode(term), live);
    EXPECT_NE(live.find("four"), std::string::npos);
    EXPECT_EQ(live.find("one"), std::string::npos);
}

}  // namespace
