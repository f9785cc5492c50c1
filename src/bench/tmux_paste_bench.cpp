// Pastes a 10,000-character message into a live pane of a private tmux server
// (temporary HOME, never the user's server) and reports how long it takes
// until tmux has it: the paste call itself (load from stdin, bracketed paste,
// Enter) and until the pane's program has received every byte. Goal: < 100 ms,
// and at most 1.3 times one bare tmux load-buffer and paste of the same text.

#include "tmux/paste.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux_socket/tmux_socket.h"

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace brek;
using Clock = std::chrono::steady_clock;

int main() {
    char tmpl[] = "/tmp/bt-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root / "h");
    std::filesystem::create_directories(root / "t");
    ::chmod((root / "t").c_str(), 0700);
    ::setenv("HOME", (root / "h").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (root / "t").c_str(), 1);
    ::unsetenv("TMUX");

    const auto sink = root / "got";
    const auto local = tmux::Machine::local();
    if (!tmux::create_session("bench", std::nullopt, local)) return fmt::print("could not start tmux\n"), 1;
    const std::string script = "stty raw -echo; exec cat > '" + sink.string() + "'";
    (void)tmux::run({"respawn-pane", "-k", "-t", "=bench:", "sh", "-c", script});
    while (tmux::pane_command("bench", local).value_or("") != "cat") std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::string message;
    for (int i = 0; message.size() < 10000; ++i) message += "token" + std::to_string(i) + " ";
    message.resize(10000);

    std::vector<double> call_ms, arrival_ms;
    uintmax_t expected = 0;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        auto sent = tmux::send_message_to_pane("bench", message, local);
        const auto returned = Clock::now();
        if (!sent) return fmt::print("paste failed: {}\n", sent.error().message), 1;
        expected += message.size() + 1;  // the message and Enter's carriage return
        std::error_code ec;
        while (std::filesystem::file_size(sink, ec) < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto arrived = Clock::now();
        call_ms.push_back(std::chrono::duration<double, std::milli>(returned - start).count());
        arrival_ms.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
    }
    // The floor: one bare tmux process loading the same text from its
    // standard input and pasting it, measured the same way.
    std::vector<double> bare_ms;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        auto bare = process::run(tmux::cmd().add_args({"load-buffer", "-b", "bare", "-", ";", "paste-buffer", "-p", "-b",
                                                        "bare", "-t", "=bench:", "-d"}),
                                 message, process::Deadline::after(std::chrono::seconds(10)), 1 << 20);
        if (!bare || !bare->success()) return fmt::print("bare paste failed\n"), 1;
        expected += message.size();
        std::error_code ec;
        while (std::filesystem::file_size(sink, ec) < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
        bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    fmt::print("tmux paste of 10,000 characters, 20 rounds (goal < 100 ms):\n");
    fmt::print("  paste call returned : median {:.1f} ms, worst {:.1f} ms\n", median(call_ms), worst(call_ms));
    fmt::print("  pane received all   : median {:.1f} ms, worst {:.1f} ms\n", median(arrival_ms), worst(arrival_ms));
    fmt::print("  ratio to goal       : {:.2f}\n", median(arrival_ms) / 100.0);
    fmt::print("  bare load+paste     : median {:.1f} ms, worst {:.1f} ms\n", median(bare_ms), worst(bare_ms));
    fmt::print("  ratio to bare (goal <= 1.3): {:.2f}\n", median(arrival_ms) / median(bare_ms));

    (void)tmux::run({"kill-server"});
    std::filesystem::remove_all(root);
    return 0;
}
