#include "renderer/cli/cli_renderer.h"

#include "grid/grid.h"
#include "terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <random>

using brek::grid::Cell;
using brek::grid::CellFlags;
using brek::grid::Color;
using brek::renderer::cli::CliRenderer;
using brek::terminal::Terminal;

namespace {

// Captures what the renderer writes.
struct Capture {
    int fds[2] = {-1, -1};
    Capture() {
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Capture() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fd() const { return fds[1]; }
    std::string take() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::string draw(CliRenderer& r, const Terminal& t, Capture& cap) {
    auto c = t.cursor();
    EXPECT_TRUE(r.draw(t.grid(), c.row, c.col, c.visible).has_value());
    return cap.take();
}

}  // namespace

TEST(CliRenderer, FirstFrameWritesOnlyNonBlankCells) {
    Capture cap;
    Terminal term(10, 3);
    term.process("\x1b[31mhi\x1b[0m\r\n  x");
    CliRenderer r(10, 3, cap.fd());
    EXPECT_EQ(draw(r, term, cap),
              "\x1b[?25l"
              "\x1b[1;1H\x1b[0;31mhi"
              "\x1b[2;3H\x1b[0mx"
              "\x1b[0m\x1b[2;4H\x1b[?25h");
}

TEST(CliRenderer, UnchangedFrameWritesOnlyCursorSequences) {
    Capture cap;
    Terminal term(10, 3);
    term.process("hello");
    CliRenderer r(10, 3, cap.fd());
    draw(r, term, cap);
    EXPECT_EQ(draw(r, term, cap), "\x1b[?25l\x1b[0m\x1b[1;6H\x1b[?25h");
    term.process("\x1b[?25l");
    EXPECT_EQ(draw(r, term, cap), "\x1b[?25l\x1b[0m");
}

TEST(CliRenderer, ChangedCellsOnlyAndRunsWithoutCursorMoves) {
    Capture cap;
    Terminal term(10, 3);
    term.process("abcdef");
    CliRenderer r(10, 3, cap.fd());
    draw(r, term, cap);
    term.process("\x1b[1;2HXY\x1b[1;6HZ");
    EXPECT_EQ(draw(r, term, cap), "\x1b[?25l\x1b[1;2HXY\x1b[1;6HZ\x1b[0m\x1b[1;7H\x1b[?25h");
}

TEST(CliRenderer, StyleSequences) {
    struct Case {
        const char* input;
        const char* frame;
    };
    const Case cases[] = {
        {"\x1b[1;4;7;38;5;208;48;2;1;2;3mA\x1b[0;2;3;8;9;95;44mB\x1b[0mC",
         "\x1b[?25l\x1b[1;1H"
         "\x1b[0;1;4;7;38;5;208;48;2;1;2;3mA"
         "\x1b[0;2;3;8;9;95;44mB"
         "\x1b[0mC"
         "\x1b[0m\x1b[1;4H\x1b[?25h"},
        // Blink, overline and the underline styles, each underline in its colon form.
        {"\x1b[5;53mA\x1b[0;4:3mB\x1b[0;21mC\x1b[0;4mD",
         "\x1b[?25l\x1b[1;1H"
         "\x1b[0;5;53mA"
         "\x1b[0;4:3mB"
         "\x1b[0;4:2mC"
         "\x1b[0;4mD"
         "\x1b[0m\x1b[1;5H\x1b[?25h"},
    };
    for (const Case& c : cases) {
        Capture cap;
        Terminal term(20, 2);
        term.process(c.input);
        CliRenderer r(20, 2, cap.fd());
        EXPECT_EQ(draw(r, term, cap), c.frame) << c.input;
    }
}

// Marks, variation selectors and joined emoji go out with their base
// character; a joiner left dangling at the end of a cell does not, or the text
// terminal would join the next cell's character to it.
TEST(CliRenderer, WritesTheWholeGlyphOfACell) {
    Capture cap;
    Terminal term(20, 2);
    term.process("e\xcc\x81\xe2\x9d\xa4\xef\xb8\x8f"                       // é, ❤️
                 "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7|");  // family
    CliRenderer r(20, 2, cap.fd());
    EXPECT_EQ(draw(r, term, cap),
              "\x1b[?25l\x1b[1;1H"
              "e\xcc\x81\xe2\x9d\xa4\xef\xb8\x8f\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9|"
              "\x1b[0m\x1b[1;6H\x1b[?25h");
}

TEST(CliRenderer, EmitColor) {
    struct Case {
        Color color;
        bool fg;
        std::string out;
    } cases[] = {
        {Color::named(1), true, ";31"},     {Color::named(7), false, ";47"},
        {Color::named(8), true, ";90"},     {Color::named(15), false, ";107"},
        {Color::indexed(208), true, ";38;5;208"}, {Color::indexed(0), false, ";48;5;0"},
        {Color::rgb(10, 200, 255), true, ";38;2;10;200;255"}, {Color::rgb(0, 0, 0), false, ";48;2;0;0;0"},
        {Color::default_color(), true, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        CliRenderer::emit_color(out, c.color, c.fg);
        EXPECT_EQ(out, c.out);
    }
}

TEST(CliRenderer, ResizeClearsAndRepaintsEverything) {
    Capture cap;
    Terminal term(10, 3);
    term.process("one\r\ntwo");
    CliRenderer r(10, 3, cap.fd());
    draw(r, term, cap);
    ASSERT_TRUE(r.resize(12, 4).has_value());
    EXPECT_EQ(cap.take(), "\x1b[2J");
    term.resize(12, 4);
    EXPECT_EQ(draw(r, term, cap), "\x1b[?25l\x1b[1;1Hone\x1b[2;1Htwo\x1b[0m\x1b[2;4H\x1b[?25h");
    // A grid of another size resizes the renderer by itself.
    term.resize(8, 2);
    std::string out = draw(r, term, cap);
    EXPECT_TRUE(out.starts_with("\x1b[2J\x1b[?25l")) << out;
    EXPECT_EQ(r.cols(), 8);
    EXPECT_EQ(r.rows(), 2);
}

TEST(CliRenderer, WideCharacterDoesNotShiftFollowingText) {
    Capture cap;
    Terminal term(10, 2);
    term.process("\xe4\xb8\x96x");  // 世 then x
    CliRenderer r(10, 2, cap.fd());
    EXPECT_EQ(draw(r, term, cap), "\x1b[?25l\x1b[1;1H\xe4\xb8\x96x\x1b[0m\x1b[1;4H\x1b[?25h");
}

TEST(CliRenderer, ControlCharactersNeverReachTheTextTerminal) {
    Capture cap;
    brek::grid::Grid grid(4, 1);
    grid.row(0)[0].codepoint = 0x9B;  // C1 CSI
    grid.row(0)[1].codepoint = 0x1B;
    grid.row(0)[2].codepoint = 0x7F;
    grid.row(0)[3].codepoint = U'k';
    CliRenderer r(4, 1, cap.fd());
    ASSERT_TRUE(r.draw(grid, 0, 0, false).has_value());
    EXPECT_EQ(cap.take(), "\x1b[?25l\x1b[1;1H   k\x1b[0m");
}

// Replaying what the renderer wrote on a second emulator must give the same
// screen as the source, frame after frame: catches wrong cursor moves, lost
// style changes and shifted text.
TEST(CliRenderer, ReplayedOutputReproducesTheScreen) {
    constexpr int kCols = 30, kRows = 8;
    Capture cap;
    Terminal source(kCols, kRows), mirror(kCols, kRows);
    CliRenderer r(kCols, kRows, cap.fd());
    std::mt19937 rng(1234);
    const char* pieces[] = {"hello ", "\xe4\xb8\x96\xe7\x95\x8c", "\x1b[1;31mred\x1b[0m", "\x1b[4;38;5;99mlink\x1b[24m",
                            "\r\n", "\x1b[2K", "\x1b[3;5H", "\x1b[K", "\x1b[7mrev\x1b[27m", "\x1b[48;2;5;6;7m bg \x1b[49m",
                            "\x1b[H", "\x1b[2J", "tab\there", "\x1b[1P", "\x1b[2@", "caf\xc3\xa9"};
    for (int frame = 0; frame < 200; ++frame) {
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) source.process(pieces[rng() % std::size(pieces)]);
        mirror.process(draw(r, source, cap));
        for (int row = 0; row < kRows; ++row) {
            for (int col = 0; col < kCols; ++col) {
                const Cell& a = source.grid().row(row)[col];
                const Cell& b = mirror.grid().row(row)[col];
                ASSERT_EQ(a.codepoint, b.codepoint) << "frame " << frame << " at " << row << "," << col;
                ASSERT_EQ(a.fg, b.fg) << "frame " << frame << " at " << row << "," << col;
                ASSERT_EQ(a.bg, b.bg) << "frame " << frame << " at " << row << "," << col;
                ASSERT_EQ(a.flags.bits & 0x7f, b.flags.bits & 0x7f) << "frame " << frame << " at " << row << "," << col;
            }
        }
        auto c = source.cursor();
        if (c.visible) {
            EXPECT_EQ(mirror.cursor().row, c.row);
            EXPECT_EQ(mirror.cursor().col, c.col);
        }
    }
}

TEST(CliRenderer, WriteFailureIsReported) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // nobody reads: writes fail with EPIPE
    ::signal(SIGPIPE, SIG_IGN);
    Terminal term(200, 60);
    for (int i = 0; i < 60; ++i) term.process(std::string(200, 'a' + i % 26));  // more than one buffer's worth
    CliRenderer r(200, 60, fds[1]);
    auto c = term.cursor();
    auto drawn = r.draw(term.grid(), c.row, c.col, c.visible);
    ASSERT_FALSE(drawn.has_value());
    EXPECT_NE(drawn.error().message.find("renderer: cannot write to the terminal"), std::string::npos);
    ::close(fds[1]);
}
