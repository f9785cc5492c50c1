// The pane under real input on the test display: the pointer driven with
// xdotool, the clipboard and primary selection read back with xclip, and
// programs in the pane that ask for mouse reports or bracketed paste.

#include "PaneFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>

#include <gtest/gtest.h>
#include <iostream>

namespace {

// Records what the desktop's opener was asked to open.
class OpenRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class PaneInteraction : public PaneTest {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("xdotool").isEmpty() || QStandardPaths::findExecutable("xclip").isEmpty())
            GTEST_SKIP() << "xdotool and xclip drive these tests (scripts/deps.apt installs them)";
        PaneTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // Keys from xdotool go to the window holding the X input focus.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Runs a tool while the pane keeps handling events (xclip asks this
    // process for the selection it owns).
    QByteArray tool(const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000)) << program.toStdString();
        return p.readAllStandardOutput();
    }

    QPoint cellCentre(int row, int col) {
        const QSizeF c = pane->cellPixelSize() / pane->devicePixelRatioF();
        return pane->mapToGlobal(QPoint(int(8 + (col + 0.5) * c.width()), int((row + 0.5) * c.height())));
    }

    void xdo(const QStringList& args) {
        tool("xdotool", args);
        QTest::qWait(100);
    }

    QString file(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // A program that turns on the given modes, records every byte it reads
    // until it has seen `want` bytes or 5 s passed, and writes them as hex.
    QString recorder(const QByteArray& modes, int want) {
        const QString script = file("record.py", R"(import os, sys, termios, tty, select, time
out, modes, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.write(1, modes.encode().decode('unicode_escape').encode())
old = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, ('REC-READY-' + sys.argv[4] + '\r\n').encode())
got = b''
end = time.time() + 5
try:
    while len(got) < want and time.time() < end:
        r, _, _ = select.select([0], [], [], 0.1)
        if r:
            got += os.read(0, 65536)
finally:
    termios.tcsetattr(0, termios.TCSANOW, old)
    os.write(1, b'\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b[?1049l')
open(out + '.tmp', 'w').write(got.hex())
os.rename(out + '.tmp', out)
)");
        const QString out = dir.filePath("recorded.hex");
        const QString ready = QString("REC-READY-%1").arg(++recorders);
        type(QString("clear; python3 %1 %2 '%3' %4 %5").arg(script, out, QString::fromLatin1(modes)).arg(want).arg(recorders));
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowStartingWith(ready.toStdString()).has_value(); }, 10000)) << screen();
        return out;
    }

    QByteArray recorded(const QString& out) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out); }, 10000));
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        return QByteArray::fromHex(f.readAll());
    }

    QTemporaryDir dir;
    int recorders = 0;
};

TEST_F(PaneInteraction, DragAcrossWrappedAndWideTextCopiesExactlyThatText) {
    const int cols = pane->gridCols();
    // 中 and 文 sit just before the right edge; the line runs on into the next row.
    const QString line = QString(cols - 6, 'x') + QString::fromUtf8("中文") + "end-of-line";
    type("cat " + file("line.txt", line.toUtf8() + "\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("d-of-line").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("d-of-line") - 1;
    frame();

    xdo({"mousemove", QString::number(cellCentre(row, 0).x()), QString::number(cellCentre(row, 0).y()), "mousedown", "1"});
    xdo({"mousemove", QString::number(cellCentre(row + 1, 8).x()), QString::number(cellCentre(row + 1, 8).y())});
    xdo({"mouseup", "1"});
    ASSERT_TRUE(pane->selectionEnd().has_value());
    EXPECT_EQ(*pane->selectionEnd(), (TerminalText::GridPos{row + 1, 8}));
    EXPECT_EQ(QString::fromUtf8(tool("xclip", {"-o", "-selection", "primary"})), line);

    xdo({"key", "ctrl+shift+c"});
    EXPECT_EQ(QString::fromUtf8(tool("xclip", {"-o", "-selection", "clipboard"})), line);

    // The selected cells are drawn in the theme's selection colour.
    const QImage image = frame();
    const Theme& theme = ThemeManager::shared().current();
    const uint32_t sel = theme.selectionBg;
    const uint32_t rgb = (sel & 0xff) << 16 | (sel >> 8 & 0xff) << 8 | (sel >> 16 & 0xff);
    EXPECT_GT(countNear(image, cellRect(row + 1, 8), rgb, 12), 0);
    EXPECT_EQ(countNear(image, cellRect(row + 1, 12), rgb, 12), 0);

    // A click without movement clears it; a double click takes the word.
    xdo({"click", "1"});
    EXPECT_FALSE(pane->selectionStart().has_value());
    xdo({"mousemove", QString::number(cellCentre(row + 1, 2).x()), QString::number(cellCentre(row + 1, 2).y()),
         "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_EQ(QString::fromUtf8(tool("xclip", {"-o", "-selection", "primary"})), "d-of-line");
}

TEST_F(PaneInteraction, WheelReportsToAProgramThatAskedOtherwiseScrolls) {
    const QString out = recorder(R"(\x1b[?1049h\x1b[?1000h\x1b[?1006h)", 3 * 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (brek_mode(pane->terminal()->handle()) & 0x150) == 0x150; }, 10000));
    const QPoint origin = cellCentre(0, 0);
    xdo({"mousemove", QString::number(origin.x()), QString::number(origin.y()), "click", "4"});
    EXPECT_EQ(recorded(out), QByteArray("\x1b[<64;1;1M").repeated(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return promptRow().has_value(); }, 10000));

    type("seq 1 300");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("300").has_value(); }, 10000));
    xdo({"click", "4"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return brek_display_offset(pane->terminal()->handle()) == 3; }, 5000));
    xdo({"click", "5"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return brek_display_offset(pane->terminal()->handle()) == 0; }, 5000));
}

TEST_F(PaneInteraction, PasteIsBracketedWhenTheProgramAsksAndChunked) {
    QByteArray text = "echo one\n";
    QByteArray big(10000, 'p');
    const QString out = recorder(R"(\x1b[?2004h)", 6 + int(text.size()) + 6);
    ASSERT_TRUE(QTest::qWaitFor([&] { return brek_mode(pane->terminal()->handle()) & 0x20; }, 10000));
    QApplication::clipboard()->setText(QString::fromUtf8(text));
    xdo({"key", "ctrl+shift+v"});
    EXPECT_EQ(recorded(out), "\x1b[200~" + text + "\x1b[201~");
    ASSERT_TRUE(QTest::qWaitFor([&] { return promptRow().has_value(); }, 10000));

    QFile::remove(dir.filePath("recorded.hex"));
    const QString bigOut = recorder("", int(big.size()));
    QApplication::clipboard()->setText(QString::fromLatin1(big));
    pane->paste();
    EXPECT_EQ(recorded(bigOut), big);
}

TEST_F(PaneInteraction, HostileFileNamesAreTypedQuotedOrRefused) {
    type("cd " + dir.path());
    const QString hostile = file("a b;touch PWNED1 $(touch PWNED2) `touch PWNED3`.txt", "x");
    QString refusal;
    pane->onRefusal = [&](const QString& message) { refusal = message; };
    auto drop = [&](const QString& path) {
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(pane, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(pane, &dropped);
        delete mime;
        return dropped.isAccepted();
    };
    QTest::keyClicks(pane, "printf '[%s]\\n' ");
    EXPECT_TRUE(drop(hostile));
    QTest::keyClick(pane, Qt::Key_Return);
    // The shell prints the name back whole, inside the brackets (the command line shows it quoted).
    const std::string printed = "[" + hostile.left(20).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen().find(printed) != std::string::npos; }, 10000)) << screen();
    QTest::qWait(300);
    for (const char* made : {"PWNED1", "PWNED2", "PWNED3"}) EXPECT_FALSE(QFile::exists(dir.filePath(made))) << made;

    const QString feed = file("evil\ntouch PWNED4", "x");
    QTest::keyClicks(pane, "printf '[%s]\\n' ");
    EXPECT_FALSE(drop(feed));
    EXPECT_TRUE(refusal.contains("control character")) << refusal.toStdString();
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::qWait(500);
    EXPECT_FALSE(QFile::exists(dir.filePath("PWNED4")));
}

TEST_F(PaneInteraction, PicturesArriveAsPathsOfSavedCopies) {
    type("cd " + dir.path());
    QImage shot(4, 3, QImage::Format_RGB32);
    shot.fill(Qt::red);
    QApplication::clipboard()->setImage(shot);
    QTest::keyClicks(pane, "printf '<%s>\\n' ");
    pane->paste();
    QTest::keyClick(pane, Qt::Key_Return);
    const QString images = QDir::homePath() + "/.claude/images/";
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen().find("<" + images.toStdString() + "paste-") != std::string::npos; }, 10000))
        << screen();
    const QStringList saved = QDir(images).entryList({"paste-*.png"});
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(QImage(images + saved[0]).size(), QSize(4, 3));

    // A dropped picture is typed as its copy; other files as themselves, in drop order.
    const QString png = file("dropped.PNG", QByteArray::fromHex("89504e470d0a1a0a"));
    const QString notes = file("notes.txt", "n");
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(png), QUrl::fromLocalFile(notes)});
    QTest::keyClicks(pane, "printf '<%s>\\n' ");
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(pane, &enter);
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(pane, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
    delete mime;
    QTest::keyClick(pane, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen().find("<" + notes.toStdString() + ">") != std::string::npos; }, 10000))
        << screen();
    EXPECT_NE(screen().find("<" + images.toStdString() + "drop-"), std::string::npos) << screen();
    EXPECT_EQ(QDir(images).entryList({"drop-*.png"}).size(), 1);
}

TEST_F(PaneInteraction, OnlyWebLinksReachTheDesktopAndFileLinksGoToThePreview) {
    OpenRecorder desktop;
    for (const char* scheme : {"http", "https", "file", "javascript", "mailto"})
        QDesktopServices::setUrlHandler(scheme, &desktop, "open");
    const QString note = file("note.md", "# note\n");
    QStringList previewed;
    pane->onOpenFile = [&](const QString& path) { previewed << path; };
    const QByteArray esc = "\x1b";
    auto link = [&](const QByteArray& target, const QByteArray& text) {
        return esc + "]8;;" + target + esc + "\\" + text + esc + "]8;;" + esc + "\\";
    };
    type("cat " + file("links.txt", link("javascript:alert(1)", "JSLINK") + " " +
                                        link(QUrl::fromLocalFile(note).toEncoded(), "FILELINK") + " " +
                                        link("https://example.com/ok", "WEBLINK") + "\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("JSLINK").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("JSLINK");
    frame();
    auto ctrlClick = [&](int col) {
        const QPoint p = cellCentre(row, col);
        xdo({"mousemove", QString::number(p.x()), QString::number(p.y()), "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    };
    ctrlClick(2);
    EXPECT_TRUE(desktop.opened.isEmpty());
    ctrlClick(9);
    EXPECT_TRUE(desktop.opened.isEmpty());
    EXPECT_EQ(previewed, QStringList{note});
    ctrlClick(18);
    EXPECT_EQ(desktop.opened, QList<QUrl>{QUrl("https://example.com/ok")});
    for (const char* scheme : {"http", "https", "file", "javascript", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(PaneInteraction, SearchMarksMatchesAndStepsThroughThem) {
    type("clear; echo 'needle x Needle y NEEDLE'");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("needle x").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("needle x");
    pane->toggleSearch();
    ASSERT_TRUE(pane->searchBar());
    QTest::keyClicks(pane->searchBar(), "needle");
    QTest::keyClick(pane->searchBar(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->searchMatches().size() >= 3; }, 5000));
    // The typed command line holds "needle" too: count only the output row.
    std::vector<int> cols;
    for (const auto& [pos, len] : pane->searchMatches())
        if (pos.row == row) cols.push_back(pos.col);
    EXPECT_EQ(cols, (std::vector<int>{0, 9, 18}));
    const int n = int(pane->searchMatches().size());
    EXPECT_EQ(pane->searchCurrentIndex(), 0);
    QTest::keyClick(pane->searchBar(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(pane->searchCurrentIndex(), n - 1);
    QTest::keyClick(pane->searchBar(), Qt::Key_Return);
    EXPECT_EQ(pane->searchCurrentIndex(), 0);

    const Theme& theme = ThemeManager::shared().current();
    auto rgb = [](uint32_t packed) { return (packed & 0xff) << 16 | (packed >> 8 & 0xff) << 8 | (packed >> 16 & 0xff); };
    const QImage image = frame();
    const auto current = pane->searchMatches()[0].first;
    EXPECT_GT(countNear(image, cellRect(current.row, current.col), rgb(theme.searchCurrent), 12), 0);
    EXPECT_GT(countNear(image, cellRect(row, 19), rgb(theme.searchOther), 12), 0);

    QTest::keyClick(pane->searchBar(), Qt::Key_Escape);
    EXPECT_FALSE(pane->searchVisible());
    EXPECT_TRUE(pane->searchMatches().empty());
    EXPECT_EQ(window->focusWidget(), pane);
}

TEST_F(PaneInteraction, ContextMenuFollowsTheSelectionAndClearBlanksTheScreen) {
    type("echo menu-text");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("menu-text").has_value(); }, 10000));
    const int row = *rowStartingWith("menu-text");
    frame();
    pane->setSelection(TerminalText::GridPos{row, 0}, TerminalText::GridPos{row, 3});
    const QSizeF c = pane->cellPixelSize() / pane->devicePixelRatioF();
    auto at = [&](int r, int col) { return QPointF(8 + (col + 0.5) * c.width(), (r + 0.5) * c.height()); };
    auto enabled = [](QMenu* menu, const QString& title) {
        for (QAction* a : menu->actions())
            if (a->text() == title) return a->isEnabled();
        return false;
    };
    QMenu* inside = pane->contextMenu(at(row, 2));
    EXPECT_TRUE(enabled(inside, "Copy"));
    delete inside;
    QMenu* outside = pane->contextMenu(at(row, 7));
    EXPECT_FALSE(pane->selectionStart().has_value());
    EXPECT_FALSE(enabled(outside, "Copy"));
    EXPECT_TRUE(enabled(outside, "Select All"));
    for (QAction* a : outside->actions())
        if (a->text() == "Clear") a->trigger();
    delete outside;
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->outputTail(5).isEmpty(); }, 5000)) << screen();
}

TEST_F(PaneInteraction, ScreenTextKeepsBlankLinesBetweenOutput) {
    type("clear; printf 'a\\n\\nb\\n'; sleep 30");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->outputTail(3) == QStringList({"a", "", "b"}); }, 10000))
        << pane->outputTail(5).join("|").toStdString();
    EXPECT_EQ(pane->outputTail(2), QStringList({"", "b"}));
    frame();
    EXPECT_EQ(pane->lastVisibleLine(), "b");
    EXPECT_EQ(pane->visibleRowTexts().size(), pane->gridRows());
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
}

}  // namespace

#include "TerminalInteraction_test.moc"
