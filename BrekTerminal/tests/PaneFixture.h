#pragma once
// A window holding one pane that runs the login shell, as the application
// does, with helpers to read the pane's core grid and its drawn frame.

#include "GlyphAtlas.h"
#include "TerminalView.h"
#include "Theme.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>


class PaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pictures below are checked against the Dark theme's colours.
        ThemeManager::shared().setTheme("white-night");
        ::setenv("PS1", "$ ", 1);
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        pane = TerminalView::create(std::nullopt, {}, window.get());
        ASSERT_NE(pane, nullptr);
        layout->addWidget(pane);
        window->resize(800, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        pane->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return promptRow().has_value(); }, 10000)) << screen();
    }

    std::vector<FfiCell> snapshot(FfiCursor* cursor = nullptr) {
        const size_t cols = brek_cols(pane->terminal()->handle()), rows = brek_rows(pane->terminal()->handle());
        std::vector<FfiCell> cells(cols * rows);
        FfiCursor c{};
        brek_snapshot(pane->terminal()->handle(), cells.data(), cells.size(), cursor ? cursor : &c);
        return cells;
    }

    std::string rowText(const std::vector<FfiCell>& cells, int row) {
        const int cols = int(brek_cols(pane->terminal()->handle()));
        std::string s;
        for (int c = 0; c < cols; ++c) {
            const uint32_t cp = cells[size_t(row * cols + c)].codepoint;
            s.push_back(cp < 128 ? char(cp) : '?');
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    std::optional<int> rowStartingWith(const std::string& prefix) {
        const auto cells = snapshot();
        const int rows = int(brek_rows(pane->terminal()->handle()));
        for (int r = rows - 1; r >= 0; --r)
            if (rowText(cells, r).rfind(prefix, 0) == 0) return r;
        return std::nullopt;
    }

    // The login shell's prompt ("$ ", or "# " for root from the system profile).
    std::optional<int> promptRow() {
        auto a = rowStartingWith("$"), b = rowStartingWith("#");
        if (a && b) return std::max(*a, *b);
        return a ? a : b;
    }

    std::string screen() {
        const auto cells = snapshot();
        std::string out;
        for (int r = 0; r < int(brek_rows(pane->terminal()->handle())); ++r) out += rowText(cells, r) + "\n";
        return out;
    }

    void type(const QString& text) {
        QTest::keyClicks(pane, text);
        QTest::keyClick(pane, Qt::Key_Return);
    }

    // Draws a fresh frame and reads it back from the pane's framebuffer.
    QImage frame() {
        QSignalSpy drawn(pane, &TerminalView::frameDrawn);
        pane->markDirty();
        EXPECT_TRUE(drawn.wait(5000));
        QImage image = pane->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        if (const char* path = std::getenv("BREK_SCREENSHOT")) image.save(path);
        return image;
    }

    QRect cellRect(int row, int col) const {
        const QPointF o = pane->gridOrigin();
        const QSizeF c = pane->cellPixelSize();
        return QRect(int(std::lround(o.x() + col * c.width())), int(std::lround(o.y() + row * c.height())),
                     int(std::lround(c.width())), int(std::lround(c.height())));
    }

    static bool near(QRgb px, uint32_t rgb, int tolerance = 6) {
        return std::abs(qRed(px) - int(rgb >> 16 & 0xff)) <= tolerance &&
               std::abs(qGreen(px) - int(rgb >> 8 & 0xff)) <= tolerance && std::abs(qBlue(px) - int(rgb & 0xff)) <= tolerance;
    }

    static int countNear(const QImage& image, const QRect& rect, uint32_t rgb, int tolerance = 40) {
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) n += near(image.pixel(x, y), rgb, tolerance);
        return n;
    }

    std::unique_ptr<QWidget> window;
    TerminalView* pane = nullptr;
};

