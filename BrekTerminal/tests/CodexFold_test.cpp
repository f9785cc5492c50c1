// Codex activity folding: which rows form blocks, the grid drawn in their
// place with scrollback pulled down, and a click on a header opening it.

#include "CodexFold.h"
#include "PaneFixture.h"
#include "UserDefaults.h"

#include <QFile>
#include <QGuiApplication>
#include <QWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using CodexFoldLayout::Block;

const QStringList kScreen = {
    "old line",
    "• Ran ls -la",
    "  └ total 8",
    "    a.txt",
    "    b.txt",
    "    c.txt",
    "    d.txt",
    "",
    "⚠ MCP startup incomplete (failed: docs)",
    "  retrying later",
    "• Edited main.rs",
    "› ",
};

TEST(CodexFoldLayout, BlocksFoldToTheirHeaders) {
    const auto r = CodexFoldLayout::compute(kScreen, {}, {}, 11);
    EXPECT_EQ(r.hiddenRowCount, 6);
    ASSERT_EQ(r.displayToSource.size(), size_t(kScreen.size()));
    EXPECT_EQ(std::vector<int>(r.displayToSource.begin(), r.displayToSource.begin() + 6), std::vector<int>(6, -1));
    EXPECT_EQ(std::vector<int>(r.displayToSource.begin() + 6, r.displayToSource.end()),
              (std::vector<int>{0, 1, 7, 8, 10, 11}));
    ASSERT_EQ(r.headers.size(), 2u);
    const Block& tool = r.headers.at(7);
    EXPECT_EQ(tool.kind, Block::Kind::tool);
    EXPECT_EQ(tool.label, "Ran ls -la");
    EXPECT_EQ(tool.key, "tool|• Ran ls -la#0");
    EXPECT_EQ(r.headers.at(9).kind, Block::Kind::startupNotice);

    // Opened: nothing hidden, the header stays clickable.
    const auto open = CodexFoldLayout::compute(kScreen, {}, {tool.key, r.headers.at(9).key}, 11);
    EXPECT_EQ(open.hiddenRowCount, 0);
    EXPECT_EQ(open.headers.count(1), 1u);
    // The cursor inside a block keeps it open; a lone bullet is no block.
    EXPECT_EQ(CodexFoldLayout::compute(kScreen, {}, {}, 4).headers.count(1), 0u);
    EXPECT_TRUE(CodexFoldLayout::compute({"• one", "• two"}, {}, {}, std::nullopt).displayToSource.empty());
    // A warning about a server only counts once that server is known to have failed.
    const QStringList warn{"⚠ MCP server docs did not start", "  details"};
    EXPECT_TRUE(CodexFoldLayout::compute(warn, {}, {}, std::nullopt).headers.empty());
    EXPECT_EQ(CodexFoldLayout::compute(warn, {"docs"}, {}, std::nullopt).hiddenRowCount, 1);
}

TEST(CodexFoldController, FreedRowsShowTheNewestScrollbackOrBlanks) {
    const char* argv[] = {"-c", "sleep 30"};
    BrekTerminal* term = brek_new_cmd("/bin/sh", argv, 2, nullptr, 40, 12, nullptr, nullptr, 0);
    ASSERT_NE(term, nullptr);
    const std::string history = "hist-1\r\nhist-2\r\n";
    brek_process(term, reinterpret_cast<const uint8_t*>(history.data()), history.size());
    std::string screen;
    for (int i = 0; i < 12; ++i) screen += (i ? "\r\n" : "") + kScreen[i].toStdString();
    // Push the two history lines off the top: 12 screen rows follow them.
    brek_process(term, reinterpret_cast<const uint8_t*>(screen.data()), screen.size());
    std::vector<FfiCell> cells(40 * 12);
    FfiCursor cursor{};
    brek_snapshot(term, cells.data(), cells.size(), &cursor);

    CodexFoldController fold;
    const FfiCell* shown = fold.apply(cells.data(), 12, 40, int(cursor.row), term, true);
    ASSERT_NE(shown, nullptr);
    auto row = [&](int r) { return TerminalText::rowText(shown, 40, r); };
    EXPECT_EQ(row(0), "");  // 6 freed rows, 2 lines of history (hist-1 is the oldest)
    EXPECT_EQ(row(3), "");
    EXPECT_EQ(row(4), "hist-1");
    EXPECT_EQ(row(5), "hist-2");
    EXPECT_EQ(row(7), QString::fromUtf8("▸ Ran ls -la  (5 lines)"));
    EXPECT_TRUE(row(9).startsWith(QString::fromUtf8("▸ MCP startup incomplete (failed: docs)"))) << row(9).toStdString();
    EXPECT_EQ(fold.displayRow(1), 7);
    EXPECT_EQ(fold.displayRow(3), std::nullopt);

    fold.toggle(fold.current().headers.at(7));
    shown = fold.apply(cells.data(), 12, 40, int(cursor.row), term, true);
    // Only the notice's row stays hidden: one row of history above the text.
    EXPECT_EQ(TerminalText::rowText(shown, 40, 0), "hist-2");
    EXPECT_EQ(TerminalText::rowText(shown, 40, 2), QString::fromUtf8("▾ Ran ls -la"));
    EXPECT_EQ(TerminalText::rowText(shown, 40, 7), "    d.txt");
    EXPECT_EQ(fold.apply(cells.data(), 12, 40, int(cursor.row), term, false), nullptr);
    EXPECT_TRUE(fold.current().headers.empty());
    for (int i = 0; i < 130; ++i) fold.toggle(Block{QString::number(i)});
    brek_free(term);
}

TEST(CodexFoldPane, ACodexPaneFoldsActivityAndAClickOpensIt) {
    UserDefaults::setValue("codexActivityFolding", true);
    QTemporaryDir dir;
    QFile f(dir.filePath("screen.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kScreen.mid(1, 6).join("\n").toUtf8() + "\n");
    f.close();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // "codex" among the arguments makes it a Codex pane, as its launch would.
    LaunchCommand command{"/bin/sh", {"-c", "cat " + f.fileName() + "; sleep 30", "codex"}};
    command.projectPath = dir.path();
    auto* pane = TerminalView::create(command, {}, &window);
    ASSERT_NE(pane, nullptr);
    layout->addWidget(pane);
    window.resize(640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(pane->agentKind(), TerminalAgentKind::codex);
    auto drawn = [&] {
        QSignalSpy spy(pane, &TerminalView::frameDrawn);
        pane->markDirty();
        spy.wait(2000);
        return pane->codexFold().current();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn().hiddenRowCount == 5; }, 10000));
    const auto folded = pane->codexFold().current();
    ASSERT_EQ(folded.headers.size(), 1u);
    const int headerRow = folded.headers.begin()->first;
    // Text read from the pane is the terminal's, not the folded picture.
    EXPECT_EQ(pane->extractLineText(1), "  └ total 8");
    const QImage image = pane->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (const char* path = std::getenv("BREK_SCREENSHOT")) image.save(path);
    // A Codex pane of a project has a faint line along its top edge.
    EXPECT_NE(image.pixel(image.width() / 2, 0), image.pixel(image.width() / 2, 4));

    QWindow* surface = nullptr;
    for (QWindow* w : QGuiApplication::allWindows())
        if (w->parent() && w->surfaceType() == QSurface::OpenGLSurface && w->isExposed()) surface = w;
    ASSERT_NE(surface, nullptr);
    const QSizeF cell = pane->cellPixelSize() / pane->devicePixelRatioF();
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(int(8 + 3 * cell.width()), int((headerRow + 0.5) * cell.height())));
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawn().hiddenRowCount == 0; }, 5000));
    EXPECT_FALSE(pane->selectionStart().has_value());
    UserDefaults::remove("codexActivityFolding");
}

}  // namespace
