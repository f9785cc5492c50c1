#include "PaneFixture.h"

#include <QImage>
#include <QOpenGLContext>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

TEST_F(PaneTest, ColouredTextLandsInItsCellsOnTheFramebuffer) {
    type(R"(printf '\033[31mRED\033[0m \033[42mGRN\033[0m\n')");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("RED GRN").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("RED GRN");
    const QImage image = frame();
    const Theme& theme = ThemeManager::shared().current();
    const uint32_t red = 0xd2646e, green = 0x8cb482;
    const uint32_t bg = uint32_t(theme.terminalDefaultBg.r) << 16 | uint32_t(theme.terminalDefaultBg.g) << 8 |
                        theme.terminalDefaultBg.b;

    // Each of R, E, D draws red ink inside its own cell; the space after it and
    // the row above stay free of it.
    for (int col = 0; col < 3; ++col) EXPECT_GT(countNear(image, cellRect(row, col), red), 8) << "col " << col;
    EXPECT_EQ(countNear(image, cellRect(row, 3), red), 0);
    EXPECT_EQ(countNear(image, cellRect(row - 1 < 0 ? row + 1 : row - 1, 1), red, 20), 0);

    // G, R, N fill their whole cells with the green background, with the
    // default foreground drawn on top.
    for (int col = 4; col < 7; ++col) {
        const QRect cell = cellRect(row, col);
        EXPECT_TRUE(near(image.pixel(cell.left(), cell.top()), green)) << "col " << col;
        EXPECT_TRUE(near(image.pixel(cell.right(), cell.bottom()), green)) << "col " << col;
        EXPECT_GT(countNear(image, cell, 0xebebf0, 60), 4) << "col " << col;
    }
    // Past the text: the theme's background.
    const QRect after = cellRect(row, 10);
    EXPECT_TRUE(near(image.pixel(after.center()), bg));
}

TEST_F(PaneTest, CursorIsDrawnAtTheShellPrompt) {
    FfiCursor cursor{};
    snapshot(&cursor);
    ASSERT_EQ(cursor.visible, 1);
    const QImage image = frame();
    const QRect cell = cellRect(int(cursor.row), int(cursor.col));
    const auto c = ThemeManager::shared().current().cursorColor;
    const Rgb8 bg = ThemeManager::shared().current().terminalDefaultBg;
    auto blend = [&](float v, uint8_t under) { return uint32_t(std::lround(v * 255 * c[3] + under * (1 - c[3]))); };
    const uint32_t expected = blend(c[0], bg.r) << 16 | blend(c[1], bg.g) << 8 | blend(c[2], bg.b);
    EXPECT_TRUE(near(image.pixel(cell.center()), expected, 8))
        << std::hex << image.pixel(cell.center()) << " vs " << expected;
    // The cell to its right is plain background.
    EXPECT_FALSE(near(image.pixel(cellRect(int(cursor.row), int(cursor.col) + 2).center()), expected, 8));
}

TEST_F(PaneTest, WideCharacterCoversTwoCellsFromItsFirst) {
    type(R"(printf 'A\344\270\255B\n')");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("A?").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("A?");
    frame();
    const auto& inst = pane->instances();
    const size_t i = size_t(row * pane->gridCols() + 1);
    EXPECT_TRUE(inst[i].glyphIndex & 0x8000);
    EXPECT_EQ(inst[i + 1].glyphIndex, pane->atlas()->glyphIndex(0x20));  // the spacer draws blank
    EXPECT_EQ(inst[i + 2].glyphIndex, pane->atlas()->glyphIndex('B'));
}

TEST_F(PaneTest, ResizingTheWindowResizesTheGridAndTheCore) {
    const int cols = pane->gridCols();
    window->resize(500, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->gridCols() < cols; }, 5000));
    const QSizeF cell = pane->atlas()->cellSize();
    EXPECT_EQ(pane->gridCols(), int((pane->width() - 16) / cell.width()));
    EXPECT_EQ(pane->gridRows(), int(pane->height() / cell.height()));
    EXPECT_EQ(brek_cols(pane->terminal()->handle()), uint64_t(pane->gridCols()));
    EXPECT_EQ(brek_rows(pane->terminal()->handle()), uint64_t(pane->gridRows()));
    // The shell hears about it too.
    type("stty size");
    const std::string expected = std::to_string(pane->gridRows()) + " " + std::to_string(pane->gridCols());
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowStartingWith(expected).has_value(); }, 10000)) << screen();
}

TEST_F(PaneTest, KeysReachTheShellInOrderWithControlCodes) {
    type("cat");
    QTest::keyClicks(pane, "abc");
    QTest::keyClick(pane, Qt::Key_Backspace);
    QTest::keyClick(pane, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("ab").has_value(); }, 10000)) << screen();
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);  // interrupts cat
    const int abRow = *rowStartingWith("ab");
    EXPECT_TRUE(QTest::qWaitFor([&] { return promptRow().value_or(-1) > abRow; }, 10000)) << screen();
}

TEST_F(PaneTest, InputToTheNativeSurfaceReachesThePane) {
    // The pane draws into a native child window; keys and clicks the window
    // system hands to that window must reach the pane like its own.
    QWindow* surface = nullptr;
    for (QWindow* w : QGuiApplication::allWindows())
        if (w->parent() && w->surfaceType() == QSurface::OpenGLSurface && w->isExposed()) surface = w;
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->size(), pane->size());
    for (const char c : std::string("echo surface-ok")) QTest::keyClick(surface, c);
    QTest::keyClick(surface, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("surface-ok").has_value(); }, 10000)) << screen();
    // A click on the surface gives the pane the keyboard within its window.
    pane->clearFocus();
    ASSERT_NE(window->focusWidget(), pane);
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(window->focusWidget(), pane);
}

TEST_F(PaneTest, ThemeChangeRecoloursTheDefaultBackground) {
    ThemeManager::shared().setTheme("white");
    const QImage image = frame();
    const QRect cell = cellRect(pane->gridRows() - 1, pane->gridCols() - 1);
    EXPECT_TRUE(near(image.pixel(cell.center()), 0xffffff));
    ThemeManager::shared().setTheme("white-night");
}

TEST(GlyphAtlasTest, FreshAtlasSlotsAndWideGlyphPlacement) {
    GlyphAtlas atlas(nullptr, "DejaVu Sans Mono", 13.5, 2.0);
    EXPECT_EQ(atlas.glyphIndex(0x20), 0u);
    EXPECT_EQ(atlas.glyphIndex('A'), 33u);
    EXPECT_EQ(atlas.glyphIndex(0xE0B3), 1522u);
    EXPECT_EQ(atlas.nextSlot(), 1523u);
    EXPECT_EQ(atlas.glyphIndex(0), 0u);  // blank, nothing scheduled
    EXPECT_EQ(atlas.glyphIndex(0x20, 3), 0u);
    // 'A' has ink inside its slot.
    int ink = 0;
    const int x0 = 33 * atlas.glyphWidth();
    for (int y = 0; y < atlas.glyphHeight(); ++y)
        for (int x = 0; x < atlas.glyphWidth(); ++x) ink += atlas.coverageAt(x0 + x, y) > 128;
    EXPECT_GT(ink, 20);
}

TEST(GlyphAtlasTest, BackgroundGlyphsArriveAndNotifyObservers) {
    auto atlas = std::make_shared<GlyphAtlas>(nullptr, "DejaVu Sans Mono", 12.5, 2.0);
    int notified = 0;
    atlas->addGlyphReadyObserver(&notified, [&] { ++notified; });
    EXPECT_EQ(atlas->glyphIndex(0x3A9), 0u);     // Omega: not prewarmed, blank for now
    EXPECT_EQ(atlas->glyphIndex('x', 1), 0u);    // bold x: blank, not regular, while it renders
    ASSERT_TRUE(QTest::qWaitFor([&] { return notified >= 2; }, 5000));
    EXPECT_EQ(atlas->glyphIndex(0x3A9), 1523u);
    EXPECT_NE(atlas->glyphIndex('x', 1), 0u);
    EXPECT_NE(atlas->glyphIndex('x', 1), atlas->glyphIndex('x'));

    // A double-width glyph never straddles two atlas rows.
    const uint32_t needed = (127 + 128 - atlas->nextSlot() % 128) % 128;
    for (uint32_t k = 0; k < needed; ++k) atlas->glyphIndex(0x0400 + k);  // Cyrillic: narrow, not prewarmed
    ASSERT_TRUE(QTest::qWaitFor([&] { return atlas->nextSlot() % 128 == 127; }, 10000));
    atlas->pendingWide().insert(0x4E2D);
    atlas->scheduleWideRender(0x4E2D);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atlas->glyphMap().contains(0x4E2D); }, 5000));
    EXPECT_EQ(atlas->glyphMap().at(0x4E2D) % 128, 0u);
}

}  // namespace
