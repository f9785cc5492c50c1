// Throughput of the terminal core (parser + grid) against libvterm's screen
// layer and alacritty_terminal, fed the same bytes in the same chunks within
// one run, at 80x24 and at 200x60; and the memory our grid holds per cell of
// screen and history once the corpus has gone through. Four corpora stand for
// what panes mostly show: plain log lines, coloured compiler and listing
// output, wide and combining Unicode, and an editor redrawing the full screen
// with cursor addressing.
//
// Usage: terminal_bench [megabytes per corpus, default 16] [repetitions, default 5] [corpus number, 1-4]
//
// alacritty_terminal runs in a small Rust driver (alacritty_driver/ beside
// this file, built from Debian's librust-alacritty-terminal-dev with
// `cargo --offline`). The benchmark builds it on first use when cargo is on
// PATH, or runs the one BREK_ALACRITTY_DRIVER names; without either its
// column is left out.

#include "terminal/terminal.h"

#include <vterm.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Every allocation of ours is counted, so that the extra memory a resize
// needs at its peak can be read off (the benchmark is single-threaded).
// Counting is switched on only around what it measures: it costs time.
namespace {
bool g_counting = false;
size_t g_live = 0;
size_t g_peak = 0;
}  // namespace

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (g_counting) {
        g_live += malloc_usable_size(p);
        g_peak = std::max(g_peak, g_live);
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    if (g_counting) g_live -= std::min(g_live, malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

size_t kCols = 80;
size_t kRows = 24;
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
        std::snprintf(buf, sizeof buf, "\x1b[1;%zur\x1b[%zu;1H\n\x1b[r", kRows - 1, kRows - 1);
        out += buf;
        std::snprintf(buf, sizeof buf, "\x1b[%zu;%zuH\x1b[?25h", 1 + rng() % (kRows - 1), 1 + rng() % kCols);
        out += buf;
    }
    return out;
}

// CPU time of this thread: on a machine shared with builds, time spent
// waiting for a core is not the engine's. The alacritty driver measures the same way.
double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(const std::function<void()>& run) {
    const double t0 = thread_seconds();
    run();
    return thread_seconds() - t0;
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

// The alacritty_terminal driver, built once per run, or nothing.
std::optional<std::string> alacritty_driver() {
    if (const char* given = std::getenv("BREK_ALACRITTY_DRIVER"); given && *given) return std::string(given);
    if (std::system("command -v cargo >/dev/null 2>&1") != 0) return std::nullopt;
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates = {fs::path(__FILE__).parent_path() / "alacritty_driver",
                                        fs::current_path() / "src/bench/alacritty_driver"};
    for (const auto& dir : candidates) {
        if (!fs::exists(dir / "Cargo.toml")) continue;
        const char* tmp = std::getenv("TMPDIR");
        const fs::path target = fs::path(tmp && *tmp ? tmp : "/tmp") / "brek-alacritty-driver";
        // Run from the driver's folder so cargo reads its .cargo/config.toml
        // (Debian's crate sources in place of the registry).
        const std::string cmd = "cd '" + dir.string() + "' && cargo build --release --offline --quiet --target-dir '" +
                                target.string() + "' >&2";
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        return (target / "release" / "alacritty_driver").string();
    }
    return std::nullopt;
}

// Best time of `reps` runs of the driver over the bytes, in seconds.
std::optional<double> run_alacritty(const std::string& driver, const std::string& bytes, int reps) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("brek-bench-corpus-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string cmd = "'" + driver + "' '" + file.string() + "' " + std::to_string(kCols) + " " +
                            std::to_string(kRows) + " " + std::to_string(reps) + " " + std::to_string(kChunk);
    std::optional<double> best;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        double seconds = 0;
        if (std::fscanf(p, "%lf", &seconds) == 1 && seconds > 0) best = seconds;
        ::pclose(p);
    }
    fs::remove(file);
    return best;
}

// Heap bytes of screen and history per cell they show, after the corpus.
double bytes_per_cell(const std::string& bytes) {
    brek::terminal::Terminal t(kCols, kRows);
    t.process(bytes);
    const double cells = static_cast<double>((t.scrollback_len() + kRows) * kCols);
    return static_cast<double>(t.grid_heap_bytes()) / cells;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 16;
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const size_t target = megabytes << 20;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    // BREK_BENCH_OURS_ONLY=1 leaves the others out, for profiling our side alone.
    const bool ours_only = std::getenv("BREK_BENCH_OURS_ONLY") != nullptr;
    const std::optional<std::string> driver = ours_only ? std::nullopt : alacritty_driver();
    if (!ours_only && !driver) std::printf("(alacritty_terminal driver unavailable: its column is left out)\n");

    struct Size {
        size_t cols, rows;
    };
    const Size sizes[] = {{80, 24}, {200, 60}};
    const char* const names[] = {"plain ASCII lines", "SGR-coloured output", "wide/combining Unicode",
                                 "full-screen redraws"};
    std::vector<std::vector<double>> ours_by_size;
    double worst_vterm = 1e9, worst_alacritty = 1e9, worst_memory = 0;
    for (const Size& size : sizes) {
        kCols = size.cols;
        kRows = size.rows;
        const std::string corpora[] = {plain_ascii(target), sgr_coloured(target), wide_unicode(target),
                                       editor_redraws(target)};
        std::printf("\nterminal %zux%zu, %zu KiB chunks, best of %d\n", kCols, kRows, kChunk / 1024, reps);
        std::printf("%-24s %6s %10s %10s %10s %9s %9s %8s\n", "corpus", "MiB", "brek MB/s", "vterm MB/s",
                    "alac MB/s", "vs vterm", "vs alac", "B/cell");
        std::vector<double> ours_row;
        for (int number = 1; number <= 4; ++number) {
            const std::string& bytes = corpora[number - 1];
            if (number != only && only != 0) {
                ours_row.push_back(0);
                continue;
            }
            const double mb = static_cast<double>(bytes.size()) / 1e6;
            // The engines take turns so that a burst of load on a shared
            // machine hits all of them; each keeps its best time.
            double ours = 1e9, theirs = ours_only ? 0.0 : 1e9, alacritty = 0.0;
            for (int r = 0; r < reps; ++r) {
                ours = std::min(ours, seconds_of([&] { run_ours(bytes); }));
                if (!ours_only) theirs = std::min(theirs, seconds_of([&] { run_vterm(bytes); }));
                if (driver) {
                    if (const auto t = run_alacritty(*driver, bytes, 1); t && (alacritty == 0.0 || *t < alacritty))
                        alacritty = *t;
                }
            }
            const double vs_vterm = theirs / ours;
            worst_vterm = std::min(worst_vterm, vs_vterm);
            const double memory = bytes_per_cell(bytes);
            worst_memory = std::max(worst_memory, memory);
            const std::string a = ours_only ? "" : our_screen(bytes), b = ours_only ? "" : vterm_screen(bytes);
            const bool agree = a == b;
            if (!agree && std::getenv("BREK_BENCH_SHOW_DIFF"))
                std::printf("--- brek\n%s--- vterm\n%s", a.c_str(), b.c_str());
            char alac_speed[32] = "-", alac_ratio[32] = "-";
            if (alacritty > 0) {
                std::snprintf(alac_speed, sizeof alac_speed, "%.1f", mb / alacritty);
                std::snprintf(alac_ratio, sizeof alac_ratio, "%.2fx", alacritty / ours);
                worst_alacritty = std::min(worst_alacritty, alacritty / ours);
            }
            std::printf("%-24s %6.1f %10.1f %10.1f %10s %8.2fx %9s %8.1f%s\n", names[number - 1],
                        static_cast<double>(bytes.size()) / (1 << 20), mb / ours, mb / theirs, alac_speed, vs_vterm,
                        alac_ratio, memory, agree ? "" : "  (final screens differ from vterm's)");
            ours_row.push_back(mb / ours);
        }
        ours_by_size.push_back(ours_row);
    }
    // Reflow of a full 200x60 terminal with a full scrollback, narrowed to
    // 80x24 and widened back: how long it takes, and how much memory beyond
    // the terminal's own it needs at its peak.
    {
        kCols = 200;
        kRows = 60;
        const std::string bytes = plain_ascii(std::max<size_t>(target, 8u << 20));
        brek::terminal::Terminal t(kCols, kRows);
        t.process(bytes);
        const size_t own = t.grid_heap_bytes();
        const size_t lines = t.scrollback_len() + kRows;
        double narrow = 0, widen = 0;
        size_t peak_extra = 0;
        for (auto [cols, rows, seconds] : {std::tuple{80, 24, &narrow}, std::tuple{200, 60, &widen}}) {
            // Live bytes count from zero here: what the resize frees of the
            // old rows is subtracted only as far as it was counted, so the
            // peak is the most the resize held at once beyond what it started with.
            g_live = g_peak = 0;
            g_counting = true;
            *seconds = seconds_of([&] { t.resize(cols, rows); });
            g_counting = false;
            peak_extra = std::max(peak_extra, g_peak);
        }
        std::printf("\nresize of a full 200x60 terminal (%zu lines, %.1f MB): to 80x24 %.1f ms, back %.1f ms, "
                    "peak extra memory %.1f MB (%.0f%% of its own); %zu lines kept, %.1f MB after\n",
                    lines, static_cast<double>(own) / 1e6, narrow * 1e3, widen * 1e3,
                    static_cast<double>(peak_extra) / 1e6, 100.0 * static_cast<double>(peak_extra) / own,
                    t.scrollback_len() + kRows, static_cast<double>(t.grid_heap_bytes()) / 1e6);
    }

    std::printf("\nwidth independence (200x60 over 80x24):");
    for (int number = 1; number <= 4; ++number)
        if (ours_by_size[0][number - 1] > 0)
            std::printf(" %.2f", ours_by_size[1][number - 1] / ours_by_size[0][number - 1]);
    std::printf("\nlowest ratio: %.2fx against libvterm", worst_vterm);
    if (worst_alacritty < 1e9) std::printf(", %.2fx against alacritty_terminal", worst_alacritty);
    std::printf("; most memory: %.1f B/cell\n", worst_memory);
    return 0;
}
