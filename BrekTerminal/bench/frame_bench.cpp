// Frame time of a full 200 x 60 screen of changing coloured text, with an
// empty history and with a full one (the cost must not follow the history),
// and the time from a key press to the frame that shows its echo. Runs on its
// own Xvfb (software GL) and prints the figures.

#include "CoreTerminal.h"
#include "GlyphAtlas.h"
#include "TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTest>
#include <QVBoxLayout>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

pid_t startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1600x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    ::close(fds[0]);
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return pid;
}

struct Stats {
    double median = 0, p99 = 0;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))]};
}

// One full screen: every cell a character, colours changing from frame to frame.
std::string screenText(int frame, int cols, int rows) {
    std::string out = "\x1b[H";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; c += 10) {
            out += "\x1b[38;5;" + std::to_string(16 + (frame + r + c) % 216) + "m";
            for (int k = 0; k < 10; ++k) out.push_back(char('!' + (frame + r * 7 + c + k) % 90));
        }
        out += "\x1b[0m";
        if (r + 1 < rows) out += "\r\n";
    }
    return out;
}

// One line of the same screen rewritten, the rest left as it is.
std::string oneRowText(int frame, int cols, int rows) {
    const int row = frame % rows;
    std::string out = "\x1b[" + std::to_string(row + 1) + ";1H\x1b[38;5;" + std::to_string(16 + frame % 216) + "m";
    for (int c = 0; c < cols; ++c) out.push_back(char('!' + (frame + c) % 90));
    return out + "\x1b[0m";
}

Stats measureFrames(TerminalView* pane, int frames, std::string (*make)(int, int, int) = screenText) {
    BrekTerminal* handle = pane->terminal()->handle();
    std::vector<double> ms, cpu;
    for (int f = 0; f < frames; ++f) {
        const std::string text = make(f, pane->gridCols(), pane->gridRows());
        brek_process(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        QElapsedTimer timer;
        timer.start();
        bool drawn = false;
        auto conn = QObject::connect(pane, &TerminalView::frameDrawn, [&] { drawn = true; });
        pane->markDirty();
        while (!drawn) QCoreApplication::processEvents(QEventLoop::AllEvents);
        QObject::disconnect(conn);
        pane->makeCurrent();
        QOpenGLContext::currentContext()->functions()->glFinish();
        pane->doneCurrent();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(double(pane->lastFrameNanos()) / 1e6);
    }
    const Stats c = stats(cpu);
    std::printf("  (drawing on the main thread: median %.2f ms, p99 %.2f ms)\n", c.median, c.p99);
    return stats(ms);
}

// A fixed screen that exercises every drawing path: colours of each kind,
// styles, lines, wide characters, box drawing and the cursor. Saved with
// --screenshot to compare the picture before and after a renderer change.
const char* kSampleScreen =
    "\x1b[H\x1b[2J"
    "plain text, \x1b[1mbold\x1b[0m, \x1b[3mitalic\x1b[0m, \x1b[1;3mbold italic\x1b[0m, \x1b[2mdim\x1b[0m, "
    "[\x1b[8mhidden\x1b[0m]\r\n"
    "\x1b[4munderlined\x1b[0m \x1b[9mstruck\x1b[0m \x1b[4;9;31mboth red\x1b[0m \x1b[7minverse\x1b[0m "
    "\x1b[7;2minverse dim\x1b[0m\r\n"
    "\x1b[31mred \x1b[32mgreen \x1b[33myellow \x1b[34mblue \x1b[35mmagenta \x1b[36mcyan \x1b[91mbright red "
    "\x1b[38;5;208mindexed 208 \x1b[38;2;30;200;120mdirect\x1b[0m\r\n"
    "\x1b[41m red bg \x1b[42m green bg \x1b[44;97m blue bg \x1b[48;5;240m indexed bg \x1b[48;2;90;20;60m direct bg "
    "\x1b[0m\r\n"
    "wide: A\xe4\xb8\xad\xe6\x96\x87" "B \x1b[4;35m\xe6\xbc\xa2\xe5\xad\x97\x1b[0m \x1b[43;30m\xe5\xad\x97\x1b[0m|end\r\n"
    "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90 \xe2\x96\x88\xe2\x96\x93\xe2\x96\x92\xe2\x96\x91 "
    "\xe2\x86\x92 \xe2\xa0\xbf \xc3\xa9\xc3\xa0\xc3\xbc gjpqy_|\r\n"
    "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98 $ cursor here:";

int screenshot(TerminalView* pane, const char* path) {
    BrekTerminal* handle = pane->terminal()->handle();
    brek_process(handle, reinterpret_cast<const uint8_t*>(kSampleScreen), std::strlen(kSampleScreen));
    // Styled and wide glyphs are drawn in the background on first use.
    for (int i = 0; i < 5; ++i) {
        pane->markDirty();
        QTest::qWait(200);
    }
    const QImage image = pane->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot save %s\n", path);
        return 1;
    }
    std::printf("saved %dx%d to %s\n", image.width(), image.height(), path);
    // What the X server shows for the whole window, beside what GL drew.
    const QString screenPath = QString::fromUtf8(path) + ".screen.png";
    const QImage shown = pane->screen()->grabWindow(pane->window()->winId()).toImage();
    if (!shown.save(screenPath)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(screenPath));
        return 1;
    }
    std::printf("saved %dx%d to %s\n", shown.width(), shown.height(), qPrintable(screenPath));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* screenshotPath = nullptr;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--screenshot") == 0) screenshotPath = argv[i + 1];
    char runtime[] = "/tmp/brek-bench-run-XXXXXX";
    ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(runtime), 1);
    const pid_t xvfb = startXvfb();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int code = 0;
    {
        QApplication app(argc, argv);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        LaunchCommand idle{"/bin/sleep", {"3600"}, {}, {}, {}, {}};
        auto* pane = TerminalView::create(idle, {}, &window);
        layout->addWidget(pane);
        const QSizeF cell = pane->atlas()->cellSize();
        window.resize(int(200 * cell.width() + 16.5), int(60 * cell.height() + 0.5));
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
        QTest::qWait(200);
        std::printf("grid %d x %d, cell %.1f x %.1f px, %s\n", pane->gridCols(), pane->gridRows(), cell.width(),
                    cell.height(), reinterpret_cast<const char*>(
                                       (pane->makeCurrent(), QOpenGLContext::currentContext()->functions()->glGetString(GL_RENDERER))));
        pane->doneCurrent();
        if (screenshotPath) {
            code = screenshot(pane, screenshotPath);
            delete pane;
            app.processEvents();
        } else {
        // BREK_BENCH_FRAMES shortens a run while trying a change; reported figures use the default.
        const int frames = std::max(10, qEnvironmentVariableIntValue("BREK_BENCH_FRAMES") ?: 1000);
        measureFrames(pane, 50);  // warm-up: glyphs, buffers, shaders
        const Stats empty = measureFrames(pane, frames);
        std::printf("full-screen frame, empty history:   median %.2f ms, p99 %.2f ms (%.0f fps at the median)\n",
                    empty.median, empty.p99, 1000.0 / empty.median);

        BrekTerminal* handle = pane->terminal()->handle();
        std::string lines;
        for (int i = 0; i < 10000; ++i) lines += "history line " + std::to_string(i) + "\r\n";
        brek_process(handle, reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
        const Stats full = measureFrames(pane, frames);
        std::printf("full-screen frame, %llu history rows: median %.2f ms, p99 %.2f ms (ratio to empty %.2f)\n",
                    static_cast<unsigned long long>(brek_scrollback_len(handle)), full.median, full.p99,
                    full.median / empty.median);
        const Stats oneRow = measureFrames(pane, frames, oneRowText);
        std::printf("one changed row a frame, same history: median %.2f ms, p99 %.2f ms\n", oneRow.median, oneRow.p99);
        delete pane;

        // Input to frame: a shell echoing what is typed.
        auto* shell = TerminalView::create(LaunchCommand{"/bin/cat", {}, {}, {}, {}, {}}, {}, &window);
        layout->addWidget(shell);
        shell->show();
        shell->setFocus();
        QTest::qWait(300);
        std::vector<double> latency;
        for (int i = 0; i < 100; ++i) {
            bool seen = false;
            QElapsedTimer timer;
            auto conn = QObject::connect(shell, &TerminalView::frameDrawn, [&] {
                FfiCell cells[256];
                FfiCursor cursor{};
                brek_snapshot(shell->terminal()->handle(), cells, std::min<size_t>(256, size_t(shell->gridCols())), &cursor);
                if (!seen && cursor.col == uint32_t(i % 50 + 1)) {
                    seen = true;
                    latency.push_back(double(timer.nsecsElapsed()) / 1e6);
                }
            });
            if (i % 50 == 0 && i > 0) {
                QTest::keyClick(shell, Qt::Key_U, Qt::ControlModifier);  // keep to one line
                QTest::qWait(100);
            }
            timer.start();
            QTest::keyClick(shell, Qt::Key_X);
            for (int k = 0; k < 1000 && !seen; ++k) QTest::qWait(1);
            QObject::disconnect(conn);
        }
        if (!latency.empty()) {
            const Stats l = stats(latency);
            std::printf("key press to the frame showing its echo: median %.2f ms, p99 %.2f ms (%zu presses)\n", l.median,
                        l.p99, latency.size());
        }
        delete shell;
        }
    }
    if (xvfb > 0) {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    return code;
}
