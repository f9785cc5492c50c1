#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace brek::terminal
