// Throughput of the terminal core (parser + grid) against libvterm's screen
// layer, fed the same bytes in the same chunks within one run. Four corpora
// stand for what panes mostly show: plain log lines, coloured compiler and
// listing output, wide and combining Unicode, and an editor redrawing the
// full screen with cursor addressing.
//
// Usage: terminal_bench [megabytes per corpus, default 16] [repetitions, default 5] [corpus number, 1-4]

#include "terminal/terminal.h"

#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kCols = 120;
constexpr size_t kRows = 40;
constexpr size_t kChunk = 64 * 1024;  // what one pty read hands over

const char* const kWords[] = {"the",   "build", "finished", "error:", "warning", "src/main.cpp", "agent", "tmux",
                              "42",    "ok",    "session",  "for",    "return",  "std::vector",  "=",     "{",
                              "}",     "int",   "while",    "test",   "passed",  "0x7ffc",       "->",    "()"};

std::string word(std::mt19937& rng) { return kWords[rng() % std::size(kWords)]; }

std::string plain_ascii(size_t target) {
    std::mt19937 rng(1);
    std::string out;
    while (out.size() < target) {
        const size_t words = 3 + rng() % 16;
        for (size_t i = 0; i < words; ++i) {
            if (i) out += ' ';
            out += word(rng);
        }
        out += "\r\n";
    }
    return out;
}

std::string sgr_coloured(size_t target) {
    std::mt19937 rng(2);
    std::string out;
    char buf[64];
    while (out.size() < target) {
        const size_t words = 3 + rng() % 12;
        for (size_t i = 0; i < words; ++i) {
            switch (rng() % 5) {
                case 0: std::snprintf(buf, sizeof buf, "\x1b[1;%um", 31 + static_cast<unsigned>(rng() % 7)); break;
                case 1: std::snprintf(buf, sizeof buf, "\x1b[38;5;%um", static_cast<unsigned>(rng() % 256)); break;
                case 2:
                    std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um", static_cast<unsigned>(rng() % 256),
                                  static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256));
                    break;
                case 3: std::snprintf(buf, sizeof buf, "\x1b[4;%um", 40 + static_cast<unsigned>(rng() % 8)); break;
                default: buf[0] = 0; break;
            }
            out += buf;
            out += word(rng);
            out += "\x1b[0m ";
        }
        out += "\r\n";
    }
    return out;
}

std::string wide_unicode(size_t target) {
    std::mt19937 rng(3);
    const char* const pieces[] = {"中文", "日本語の", "한국어", "字幕", "😀", "🚀", "e\u0301", "a\u0308\u0304",
                                  "ñ",    "Ω≈ç",     "→",     "│",   "…",  "x",  "é",       "ß"};
    std::string out;
    while (out.size() < target) {
        const size_t n = 5 + rng() % 30;
        for (size_t i = 0; i < n; ++i) {
            out += pieces[rng() % std::size(pieces)];
            if (rng() % 4 == 0) out += ' ';
        }
        out += "\r\n";
    }
    return out;
}

std::string editor_redraws(size_t target) {
    std::mt19937 rng(4);
    std::string out;
    char buf[64];
    while (out.size() < target) {
        out += "\x1b[?25l\x1b[H";
        for (size_t row = 1; row < kRows; ++row) {
            std::snprintf(buf, sizeof buf, "\x1b[%zu;1H\x1b[38;5;242m%4zu \x1b[0m", row, row + rng() % 1000);
            out += buf;
            size_t col = 5;
            while (col < kCols - 20) {
                const std::string w = word(rng);
                switch (rng() % 4) {
                    case 0: out += "\x1b[35m" + w + "\x1b[39m"; break;
                    case 1: out += "\x1b[1;34m" + w + "\x1b[22;39m"; break;
                    default: out += w; break;
                }
                out += ' ';
                col += w.size() + 1;
                if (rng() % 8 == 0) break;
            }
            out += "\x1b[K";
        }
        std::snprintf(buf, sizeof buf, "\x1b[%zu;1H\x1b[7m -- INSERT -- %zu%% \x1b[K\x1b[0m", kRows, rng() % 100);
        out += buf;
        // Scrolling a region the way editors do for a one-line scroll.
        out += "\x1b[1;39r\x1b[39;1H\n\x1b[r";
        std::snprintf(buf, sizeof buf, "\x1b[%zu;%zuH\x1b[?25h", 1 + rng() % (kRows - 1), 1 + rng() % kCols);
        out += buf;
    }
    return out;
}

double seconds_of(const std::function<void()>& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps the compiler from discarding work whose result is never read.
volatile uint64_t g_sink = 0;

void run_ours(const std::string& bytes) {
    brek::terminal::Terminal t(kCols, kRows);
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
        const size_t n = std::min(kChunk, bytes.size() - off);
        t.process(std::string_view(bytes.data() + off, n));
    }
    g_sink = g_sink + t.cursor().row + t.row(0)[0].codepoint;
}

// libvterm's screen drops lines that scroll off unless its user keeps them.
// A terminal built on it keeps a scrollback, so this one does too: the same
// 10000 lines our grid keeps, copied out in the push callback.
struct VtermScrollback {
    std::vector<std::vector<VTermScreenCell>> lines;
    size_t next = 0;

    static int push(int cols, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<VtermScrollback*>(user);
        if (self->lines.size() < brek::grid::kScrollbackLimit) {
            self->lines.emplace_back(cells, cells + cols);
        } else {
            self->lines[self->next].assign(cells, cells + cols);
            self->next = (self->next + 1) % self->lines.size();
        }
        return 1;
    }
};

void run_vterm(const std::string& bytes) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    VtermScrollback scrollback;
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = &VtermScrollback::push;
    vterm_screen_set_callbacks(screen, &callbacks, &scrollback);
    vterm_screen_reset(screen, 1);
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
        const size_t n = std::min(kChunk, bytes.size() - off);
        vterm_input_write(vt, bytes.data() + off, n);
    }
    VTermScreenCell cell;
    vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
    g_sink = g_sink + cell.chars[0] + scrollback.lines.size();
    vterm_free(vt);
}

// The screen each engine ends on, as text, to confirm both did the same work.
std::string our_screen(const std::string& bytes) {
    brek::terminal::Terminal t(kCols, kRows);
    t.process(bytes);
    std::string out;
    for (size_t i = 0; i < kRows; ++i) out += t.line_text(i) + "\n";
    return out;
}

std::string vterm_screen(const std::string& bytes) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (size_t off = 0; off < bytes.size(); off += kChunk)
        vterm_input_write(vt, bytes.data() + off, std::min(kChunk, bytes.size() - off));
    std::string out;
    for (int r = 0; r < static_cast<int>(kRows); ++r) {
        std::string line;
        size_t keep = 0;
        for (int c = 0; c < static_cast<int>(kCols);) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
            if (cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0)) {
                line += ' ';
            } else {
                for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k)
                    brek::grid::append_utf8(line, cell.chars[k]);
                keep = line.size();
            }
            c += std::max(1, static_cast<int>(cell.width));
        }
        line.resize(keep);
        out += line + "\n";
    }
    vterm_free(vt);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 16;
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const size_t target = megabytes << 20;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;

    struct Corpus {
        const char* name;
        std::string bytes;
    };
    const Corpus corpora[] = {
        {"plain ASCII lines", plain_ascii(target)},
        {"SGR-coloured output", sgr_coloured(target)},
        {"wide/combining Unicode", wide_unicode(target)},
        {"full-screen redraws", editor_redraws(target)},
    };

    std::printf("terminal %zux%zu, %zu KiB chunks, best of %d\n", kCols, kRows, kChunk / 1024, reps);
    std::printf("%-24s %10s %12s %12s %8s\n", "corpus", "MiB", "brek MB/s", "vterm MB/s", "ratio");
    double worst = 1e9;
    int number = 0;
    for (const Corpus& c : corpora) {
        if (++number != only && only != 0) continue;
        const double mb = static_cast<double>(c.bytes.size()) / 1e6;
        // The two engines take turns so that a burst of load on a shared
        // machine hits both; each keeps its best time.
        // BREK_BENCH_OURS_ONLY=1 leaves libvterm out, for profiling our side alone.
        const bool ours_only = std::getenv("BREK_BENCH_OURS_ONLY") != nullptr;
        double ours = 1e9, theirs = ours_only ? 0.0 : 1e9;
        for (int r = 0; r < reps; ++r) {
            ours = std::min(ours, seconds_of([&] { run_ours(c.bytes); }));
            if (!ours_only) theirs = std::min(theirs, seconds_of([&] { run_vterm(c.bytes); }));
        }
        const double ratio = theirs / ours;
        worst = std::min(worst, ratio);
        const std::string a = our_screen(c.bytes), b = vterm_screen(c.bytes);
        const bool agree = a == b;
        if (!agree && std::getenv("BREK_BENCH_SHOW_DIFF")) std::printf("--- brek\n%s--- vterm\n%s", a.c_str(), b.c_str());
        std::printf("%-24s %10.1f %12.1f %12.1f %7.2fx%s\n", c.name, static_cast<double>(c.bytes.size()) / (1 << 20),
                    mb / ours, mb / theirs, ratio, agree ? "" : "  (final screens differ)");
    }
    std::printf("lowest ratio: %.2fx\n", worst);
    return 0;
}
