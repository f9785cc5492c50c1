// The pane's text work at the sizes it meets: search over 10,000 rows of
// history (to the first match and to all of them) beside a plain substring
// scan of the same text in the same run, copying a 10,000-row selection, and
// encoding one mirror picture of a 200 x 60 grid. Prints the figures.

#include "MirrorFrames.h"
#include "TerminalText.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Best of several runs: the figure least disturbed by the rest of the machine.
template <typename F>
double best(int runs, F&& f) {
    double out = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        out = std::min(out, ms(Clock::now() - t0));
    }
    return out;
}

// Two contenders run in turns, so a busy moment of the machine falls on both.
template <typename A, typename B>
std::pair<double, double> bestOfBoth(int runs, A&& a, B&& b) {
    double ba = 1e300, bb = 1e300;
    for (int i = 0; i < runs; ++i) {
        ba = std::min(ba, best(1, a));
        bb = std::min(bb, best(1, b));
    }
    return {ba, bb};
}

constexpr int kRows = 10000;
constexpr int kCols = 200;

// Agent-like history: words, paths, numbers; the needle in one row of 500.
std::vector<FfiCell> history() {
    std::vector<FfiCell> cells(size_t(kRows) * kCols);
    const std::string words[] = {"Read", "src/parser.cpp", "lines", "Edit", "build/", "passed", "42", "tests", "ok"};
    for (int r = 0; r < kRows; ++r) {
        std::string line;
        for (int w = 0; int(line.size()) < kCols - 20; ++w) line += words[size_t((r + w) % 9)] + " ";
        if (r % 500 == 250) line.replace(40, 12, "needleinhay ");
        line.resize(size_t(kCols), ' ');
        for (int c = 0; c < kCols; ++c) {
            FfiCell& cell = cells[size_t(r) * kCols + size_t(c)];
            cell.codepoint = uint8_t(line[size_t(c)]);
        }
    }
    return cells;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const auto cells = history();
    const std::u32string query = TerminalText::foldCase("NeedleInHay");

    // Baseline: a plain substring scan of the same rows' text (each row's
    // code points taken from its cells, as any reader of the grid must, then
    // one find); and, for scale, the scan of text extracted beforehand.
    std::vector<std::u32string> text(kRows);
    for (int r = 0; r < kRows; ++r) {
        std::u32string s;
        for (int c = 0; c < kCols; ++c) s.push_back(cells[size_t(r) * kCols + size_t(c)].codepoint);
        text[size_t(r)] = std::move(s);
    }
    const std::u32string needle = U"needleinhay";
    size_t found = 0;
    std::u32string row(kCols, U' ');
    auto scanRow = [&](int r) {
        const FfiCell* cellsOfRow = cells.data() + size_t(r) * kCols;
        for (int c = 0; c < kCols; ++c) row[size_t(c)] = cellsOfRow[c].codepoint;
        size_t n = 0;
        for (size_t at = row.find(needle); at != std::u32string::npos; at = row.find(needle, at + 1)) ++n;
        return n;
    };
    size_t matches = 0;
    const auto [searchAll, scanAll] = bestOfBoth(
        60,
        [&] {
            matches = 0;
            for (int r = 0; r < kRows; ++r)
                matches += TerminalText::searchRow(cells.data() + size_t(r) * kCols, kCols, query).size();
        },
        [&] {
            found = 0;
            for (int r = 0; r < kRows; ++r) found += scanRow(r);
        });
    // To the first match (row 250): repeated 100 times per run to be measurable.
    const auto [searchFirst100, scanFirst100] = bestOfBoth(
        30,
        [&] {
            for (int k = 0; k < 100; ++k)
                for (int r = 0; r < kRows; ++r)
                    if (!TerminalText::searchRow(cells.data() + size_t(r) * kCols, kCols, query).empty()) break;
        },
        [&] {
            for (int k = 0; k < 100; ++k)
                for (int r = 0; r < kRows; ++r)
                    if (scanRow(r)) break;
        });
    const double searchFirst = searchFirst100 / 100, scanFirst = scanFirst100 / 100;
    const double textScan = best(20, [&] {
        size_t n = 0;
        for (const auto& s : text)
            for (size_t at = s.find(needle); at != std::u32string::npos; at = s.find(needle, at + 1)) ++n;
        if (n != found) std::printf("mismatch\n");
    });
    std::printf("search 10000x200 rows: all %zu matches %.3f ms (plain scan %.3f ms, %zu matches) ratio %.2fx (goal <= 1.5x)\n",
                matches, searchAll, scanAll, found, searchAll / scanAll);
    std::printf("search 10000x200 rows: first match %.4f ms (plain scan %.4f ms) ratio %.2fx\n", searchFirst, scanFirst,
                searchFirst / std::max(scanFirst, 1e-6));
    std::printf("  (for scale: a find over text extracted beforehand takes %.3f ms)\n", textScan);

    const auto spans = TerminalText::selectionSpans({0, 0}, {kRows - 1, kCols - 1}, kRows, kCols);
    qsizetype copied = 0;
    const double copy = best(10, [&] { copied = TerminalText::copyText(cells.data(), kRows, kCols, spans).size(); });
    std::printf("copy of a 10000-row selection: %.3f ms (%lld characters)\n", copy, static_cast<long long>(copied));

    // A 200 x 60 grid drawn at 9 x 18 pixel cells.
    QImage drawn(200 * 9, 60 * 18, QImage::Format_RGBA8888);
    drawn.fill(QColor(30, 30, 30));
    {
        QPainter p(&drawn);
        p.setPen(QColor(220, 220, 220));
        p.setFont(QFont("DejaVu Sans Mono", 11));
        for (int r = 0; r < 60; ++r) p.drawText(0, 14 + r * 18, QString("%1 Read src/parser.cpp lines 1-200 ok").arg(r).repeated(4));
    }
    qsizetype bytes = 0;
    const double encode = best(10, [&] { bytes = MirrorFrames::encode(drawn).size(); });
    const QSize size = MirrorFrames::pictureSize(drawn.size());
    std::printf("mirror picture of a 200x60 grid (%dx%d drawn, %dx%d sent): %.2f ms per frame, %lld bytes\n",
                drawn.width(), drawn.height(), size.width(), size.height(), encode, static_cast<long long>(bytes));
    return 0;
}
