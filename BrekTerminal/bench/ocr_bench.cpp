// Reading the text of a 1280×800 screen: the application's recogniser (the
// engine loaded once, as in the running application) beside the tesseract
// command on the same PNG, medians of alternating rounds. One run, ratio printed.

#include "TextRecognizer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    // A screen of terminal-like text: 30 lines in a monospaced face.
    QImage screen(1280, 800, QImage::Format_RGB32);
    screen.fill(QColor(250, 250, 250));
    {
        QPainter p(&screen);
        p.setPen(Qt::black);
        QFont font("DejaVu Sans Mono");
        font.setPixelSize(18);
        p.setFont(font);
        for (int i = 0; i < 30; ++i)
            p.drawText(20, 30 + i * 25,
                       QString("%1  build step %2 finished in %3 ms, 42 tests passed, 0 failed")
                           .arg(i, 2, 10, QChar('0'))
                           .arg(i * 7)
                           .arg(100 + i * 13));
    }
    const auto png = std::filesystem::temp_directory_path() / "brek-ocr-bench.png";
    screen.save(QString::fromStdString(png.string()), "PNG");
    std::free(brekOcrImage(png.c_str()));  // the engine loads once, at the first read

    std::vector<double> ours, theirs;
    size_t ours_chars = 0, theirs_chars = 0;
    for (int round = 0; round < 5; ++round) {
        auto t = Clock::now();
        char* text = brekOcrImage(png.c_str());
        ours.push_back(since(t));
        ours_chars = text ? std::string(text).size() : 0;
        std::free(text);
        QProcess cmd;
        t = Clock::now();
        cmd.start("tesseract", {QString::fromStdString(png.string()), "stdout"});
        cmd.waitForFinished(120000);
        theirs.push_back(since(t));
        theirs_chars = size_t(cmd.readAllStandardOutput().size());
    }
    const double a = median(ours), b = median(theirs);
    std::printf("OCR of a 1280x800 screen: recogniser %.0f ms (%zu chars); tesseract command %.0f ms (%zu chars); "
                "ratio %.2f (goal: within 1.2)\n",
                a * 1e3, ours_chars, b * 1e3, theirs_chars, a / b);
    std::filesystem::remove(png);
    return 0;
}
