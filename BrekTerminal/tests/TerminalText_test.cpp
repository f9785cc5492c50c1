// The pane's text rules without a display: selection spans, copying over wide
// and wrapped cells, wheel arithmetic and reports, link and path detection,
// what may reach the desktop's opener, how dropped paths are typed, search.

#include "TerminalText.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace TerminalText;

namespace {

// A grid of cells from rows of text ('W' marks a wide character's first
// half, written as 中, with its spacer after it).
std::vector<FfiCell> grid(const std::vector<std::u32string>& rows, int cols) {
    std::vector<FfiCell> cells(rows.size() * size_t(cols));
    for (auto& c : cells) c.codepoint = ' ';
    for (size_t r = 0; r < rows.size(); ++r) {
        int col = 0;
        for (char32_t ch : rows[r]) {
            FfiCell& cell = cells[r * size_t(cols) + size_t(col)];
            if (ch == U'W') {
                cell.codepoint = U'中';
                cell.wide = 1;
                cells[r * size_t(cols) + size_t(col + 1)].wide = 2;
                cells[r * size_t(cols) + size_t(col + 1)].codepoint = 0;
                col += 2;
            } else {
                cell.codepoint = ch;
                ++col;
            }
        }
    }
    return cells;
}

TEST(TerminalText, SelectionSpans) {
    struct Case {
        GridPos a, b;
        std::vector<Span> spans;
    } cases[] = {
        {{5, 10}, {3, 2}, {{3, 2, 9}, {4, 0, 9}, {5, 0, 9}}},  // upward drag, 10 columns
        {{2, 8}, {2, 3}, {{2, 3, 8}}},
        {{7, 4}, {12, 6}, {{7, 4, 9}, {8, 0, 9}, {9, 0, 9}}},  // end below the grid: last rows whole
        {{-3, 5}, {0, 2}, {{0, 0, 2}}},
        {{4, 4}, {4, 4}, {{4, 4, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(selectionSpans(c.a, c.b, 10, 10), c.spans) << c.a.row << "," << c.a.col;
    EXPECT_TRUE(selectionSpans({0, 0}, {1, 1}, 0, 10).empty());
    EXPECT_TRUE(insideSelection({5, 10}, {3, 2}, {4, 0}));
    EXPECT_FALSE(insideSelection({5, 10}, {3, 2}, {3, 1}));
    EXPECT_FALSE(insideSelection({5, 10}, {3, 2}, {5, 11}));
}

TEST(TerminalText, CopyKeepsWideCharactersOnceAndJoinsWrappedRows) {
    const int cols = 8;
    auto cells = grid({U"abWWcd", U"x  y   ", U"       ", U"tail"}, cols);
    EXPECT_EQ(copyText(cells.data(), 4, cols, selectionSpans({0, 1}, {0, 5}, 4, cols)), QString::fromUtf8("b中中"));
    // Trailing spaces go, a blank row is an empty line between line feeds.
    EXPECT_EQ(copyText(cells.data(), 4, cols, selectionSpans({1, 0}, {3, 7}, 4, cols)), QString("x  y\n\ntail"));
    // A row that ran into the next is one line, its cells as printed.
    auto wrapped = grid({U"aWcd ", U"x  y"}, 6);
    wrapped[5].flags |= BREK_CELL_WRAPLINE;
    EXPECT_EQ(copyText(wrapped.data(), 2, 6, selectionSpans({0, 0}, {1, 3}, 2, 6)), QString::fromUtf8("a中cd x  y"));
    EXPECT_EQ(rowChars(wrapped.data(), 6, 0).size(), 5u);  // the spacer keeps its column in row text
    const auto [a, b] = wordAt(cells.data(), 4, cols, {1, 3});
    EXPECT_EQ(a, (GridPos{1, 3}));
    EXPECT_EQ(b, (GridPos{1, 3}));
    EXPECT_EQ(cellChar(0xD800), U' ');
    EXPECT_EQ(cellChar(0x110000), U' ');
}

TEST(TerminalText, WheelLinesAndReports) {
    double acc = 0;
    EXPECT_EQ(wheelLines(2, true, acc), 0);
    EXPECT_EQ(wheelLines(2, true, acc), 1);
    EXPECT_DOUBLE_EQ(acc, 1);
    EXPECT_EQ(wheelLines(-1.0, false, acc), -3);
    EXPECT_EQ(wheelLines(0.5, false, acc), 0);
    EXPECT_EQ(wheelReport(64, 1, 1, true), QByteArray("\x1b[<64;1;1M"));
    EXPECT_EQ(wheelReport(65, 231, 5, false), QByteArray("\x1b[M") + char(97) + char(uchar(255)) + char(37));
}

TEST(TerminalText, LinksInRowText) {
    struct Case {
        std::u32string text;
        int col;
        const char* url;  // nullptr: none
    } cases[] = {
        {U"see (https://example.com/a).", 10, "https://example.com/a"},
        {U"https://en.wikipedia.org/wiki/Foo_(bar)", 38, nullptr},
        {U"https://en.wikipedia.org/wiki/Foo_(bar)", 5, "https://en.wikipedia.org/wiki/Foo_"},
        {U"open localhost:5173/app now", 8, "http://localhost:5173/app"},
        {U"open example.com:5173 now", 8, nullptr},
        {U"open localhost:99999 now", 8, nullptr},
        {U"www.example.org", 0, "https://www.example.org"},
        {U"http:// x", 2, nullptr},
        {U"mail mailto:a@b.c", 7, "mailto:a@b.c"},
        {U"short", 9, nullptr},
    };
    for (const auto& c : cases) {
        const auto url = detectURL(c.text, c.col);
        if (c.url) EXPECT_EQ(url, QString(c.url)) << QString::fromStdU32String(c.text).toStdString();
        else EXPECT_FALSE(url) << QString::fromStdU32String(c.text).toStdString();
    }
    EXPECT_EQ(reachableURL("http://0.0.0.0:8000/x"), "http://127.0.0.1:8000/x");
    EXPECT_EQ(loopbackHost("http://[::1]:3000/"), "::1");
    EXPECT_FALSE(loopbackHost("https://example.com"));
}

TEST(TerminalText, OnlyWebAndMailLinksReachTheDesktop) {
    for (const char* ok : {"http://example.com", "HTTPS://example.com/x", "mailto:someone@example.com"})
        EXPECT_TRUE(opensOnDesktop(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "vscode://x", "smb://h/s",
                           "/usr/bin/xterm", "data:text/html,x", "http://", "", "mailto:"})
        EXPECT_FALSE(opensOnDesktop(no)) << no;
    EXPECT_EQ(fileURLPath("file:///tmp/a%20b.md"), "/tmp/a b.md");
    EXPECT_FALSE(fileURLPath("file://otherhost/tmp/x"));
    EXPECT_FALSE(fileURLPath("https://example.com"));
}

TEST(TerminalText, FilePathsUnderTheCell) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkpath("src/sub.md");  // a folder never opens
    for (const char* name : {"Makefile", "src/app.rs", "notes.txt", "data.bin"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const std::vector<QString> base{dir.path()};
    auto at = [&](const std::u32string& text, int col) -> std::optional<QString> {
        auto c = pathCandidate(text, col);
        return c ? resolvePath(*c, base) : std::nullopt;
    };
    EXPECT_EQ(at(U"  ./Makefile:12 broke", 4), dir.filePath("Makefile"));
    EXPECT_EQ(at(U"error in src/app.rs:42:7: here", 10), dir.filePath("src/app.rs"));
    EXPECT_FALSE(at(U"notes.txt: text", 2));  // "txt:" is no extension and there is no line number
    EXPECT_FALSE(at(U"see data.bin", 5));
    EXPECT_FALSE(at(U"src/sub.md", 2));
    EXPECT_EQ(at(U"(" + dir.filePath("notes.txt").toStdU32String() + U")", 3), dir.filePath("notes.txt"));
}

TEST(TerminalText, DroppedPathsAreTypedQuotedOrRefused) {
    struct Case {
        const char* path;
        const char* typed;  // nullptr: refused
    } cases[] = {
        {"/home/me/shot.png", "/home/me/shot.png "},
        {"/tmp/two words.txt", "'/tmp/two words.txt' "},
        {"/tmp/a;rm -rf ~", "'/tmp/a;rm -rf ~' "},
        {"/tmp/$(touch pwned)", "'/tmp/$(touch pwned)' "},
        {"/tmp/`id`", "'/tmp/`id`' "},
        {"/tmp/it's", "'/tmp/it'\\''s' "},
        {"/tmp/line\nfeed", nullptr},
        {"/tmp/esc\x1b[201~", nullptr},
        {"/tmp/tab\there", nullptr},
    };
    for (const auto& c : cases) {
        const auto typed = typedPath(QString::fromUtf8(c.path));
        if (c.typed) EXPECT_EQ(typed.value_or("<refused>"), QString::fromUtf8(c.typed)) << c.path;
        else {
            ASSERT_FALSE(typed) << c.path;
            EXPECT_TRUE(typed.error().contains("control character")) << typed.error().toStdString();
        }
    }
    EXPECT_FALSE(typedPath(QString::fromUtf8("/tmp/c1\xc2\x9b")));  // CSI as one C1 character
}

TEST(TerminalText, SearchRowCountsColumnsOverWideCharacters) {
    auto cells = grid({U"Wab ABC abc"}, 14);
    EXPECT_EQ(searchRow(cells.data(), 14, foldCase("abc")), (std::vector<Match>{{5, 3}, {9, 3}}));
    EXPECT_EQ(searchRow(cells.data(), 14, foldCase(QString::fromUtf8("中a"))), (std::vector<Match>{{0, 3}}));
    EXPECT_TRUE(searchRow(cells.data(), 14, foldCase("")).empty());
}

}  // namespace
