// The central stream's watchers on the feeding threads' side: the house-rule
// watcher taking 100 MB of pane output beside a bare copy of the same bytes
// into a bounded buffer, and the language reminder observing one agent turn.

#include "bench_registry.h"
#include "house_rule_watch/house_rule_watch.h"
#include "language_reminder/language_reminder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr size_t kTotal = 100u * 1024 * 1024;
constexpr size_t kChunk = 4096;

std::string recorded_chunk() {
    std::string out;
    int line = 0;
    while (out.size() < kChunk)
        out += fmt::format("\x1b[32m{:5}\x1b[0m compiling module_{}.cpp  [{}%]\r\n", line++, line * 7, line % 100);
    out.resize(kChunk);
    return out;
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("watchers-bench");
    if (!home) return 1;
    ::setenv("BREK_AMBIENT_DETECT", "1", 1);
    ::setenv("BREK_LANG_REMINDER", "1", 1);
    const std::string chunk = recorded_chunk();

    // The bare copy: what the tap does with its bytes anyway, into an 8 KiB window.
    std::string window;
    auto t0 = Clock::now();
    for (size_t done = 0; done < kTotal; done += chunk.size()) {
        window += chunk;
        if (window.size() > 8192) window.erase(0, window.size() - 8192);
    }
    const double bare = seconds_since(t0);

    // What the tap itself does per chunk: read it from the pane's pipe.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::thread writer([&] {
        for (size_t done = 0; done < kTotal; done += chunk.size()) (void)!::write(fds[1], chunk.data(), chunk.size());
        ::close(fds[1]);
    });
    std::string buf(kChunk, '\0');
    t0 = Clock::now();
    while (::read(fds[0], buf.data(), buf.size()) > 0) {
    }
    const double piped = seconds_since(t0);
    writer.join();
    ::close(fds[0]);

    // The watcher: a pane with no registered session, so evaluations end at once.
    t0 = Clock::now();
    for (size_t done = 0; done < kTotal; done += chunk.size()) house_rule_watch::feed("bench-pane", chunk);
    const double fed = seconds_since(t0);
    house_rule_watch::detail::wait_idle();

    const int turns = 20000;
    const std::string prose = std::string(600, 'w') + "\n```\ncode\n```\nmore words here";
    t0 = Clock::now();
    for (int i = 0; i < turns; ++i)
        language_reminder::observe_agent_turn(1, "bench", "local", "agent", prose, 0);
    const double observed = seconds_since(t0);
    language_reminder::detail::wait_idle();

    fmt::print("watchers_bench: {} MB of pane output in {} KB chunks\n", kTotal >> 20, kChunk >> 10);
    fmt::print("  bare copy into the window: {:.0f} MB/s\n", (kTotal >> 20) / bare);
    fmt::print("  the tap's own pipe read:   {:.0f} MB/s\n", (kTotal >> 20) / piped);
    fmt::print("  house-rule watcher feed:   {:.0f} MB/s, {:.2f} of the bare copy (goal at least 0.9)\n",
               (kTotal >> 20) / fed, bare / fed);
    fmt::print("  language reminder, one agent turn observed: {:.2f} us (goal under 50 us)\n", observed * 1e6 / turns);
    return 0;
}
