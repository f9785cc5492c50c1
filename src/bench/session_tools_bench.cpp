// The agent session tools, timed end to end against a private tmux server and
// the fake Claude agent (temporary HOME, never the user's server):
//  - call-to-verified-start of start_agent_session, beside a bare tmux
//    new-session and send-keys of the same command line in the same run (until
//    the agent's input box shows), as a ratio and as the time verification
//    adds; once with the tool's own pacing (a first look after 0.25 s, then every 2 s) and once with a
//    quick pacing, to show what the pacing costs;
//  - converse-to-delivered for an idle agent (p50, p99).
// Goals: verification adds under 1 s; delivered within 1 s (p50).

#include "agent_delivery/agent_delivery.h"
#include "bench_registry.h"
#include "agent_paths/agent_paths.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_tools/messaging.h"
#include "session_tools/start.h"
#include "tests/support/fake_agents.h"
#include "tmux/capture.h"
#include "tmux/paste.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace brek;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

constexpr int kStarts = 4;
constexpr int kMessages = 20;

using bench::percentile;
using bench::seconds_since;

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

bool wait_for_box(const std::string& name) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        auto shot = tmux::capture_pane(name, 60, tmux::Machine::local());
        if (shot && shot->find("? for shortcuts") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

int main() {
    auto world = bench::RegistryHome::make("bt-stbench");
    if (!world) return 1;
    const fs::path home = world->path();
    fs::create_directories(home / ".local" / "bin");
    fs::create_directories(home / "work");
    fs::create_directories(home / "tmux");
    ::chmod((home / "tmux").c_str(), 0700);
    ::setenv("TMUX_TMPDIR", (home / "tmux").c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::unsetenv("TMUX");
    {
        std::ofstream(home / ".local" / "bin" / "claude") << "#!/bin/sh\nexec " << test::fake_agent("claude") << " \"$@\"\n";
        fs::permissions(home / ".local" / "bin" / "claude", fs::perms::owner_all);
        std::ofstream(home / ".profile") << "PATH=\"$HOME/.local/bin:$PATH\"\n";
        std::ofstream(home / ".bashrc") << "PS1='$ '\n";
    }
    agent_delivery::install_inbox_backend();
    agent_delivery::legacy_voice_retired().open();
    const std::string folder = (home / "work").string();
    const auto local = tmux::Machine::local();
    auto exe = agent_paths::resolve("claude", std::nullopt);
    if (!exe) return fmt::print("fake claude not found: {}\n", exe.error().message), 1;

    // Bare: a new session and the same command line typed into it, until the agent's box shows.
    std::vector<double> bare;
    for (int i = 0; i < kStarts; ++i) {
        const std::string name = fmt::format("bare{}", i);
        session_tools::AgentLaunchSpec spec;
        spec.kind = "claude";
        spec.env_prefix = fmt::format("export BREK_SESSION_ID={} BREK_SESSION='{}' BREK_MACHINE_ID='local' && ", 9000 + i, name);
        spec.folder = folder;
        spec.executable = *exe;
        const auto t0 = Clock::now();
        if (!tmux::create_session(name, folder, local)) return fmt::print("tmux new-session failed\n"), 1;
        if (!tmux::send_keys(name, session_tools::agent_launch_command(spec), true, local) ||
            !tmux::send_keys(name, "Enter", false, local))
            return fmt::print("send-keys failed\n"), 1;
        if (!wait_for_box(name)) return fmt::print("bare start never showed the agent\n"), 1;
        bare.push_back(seconds_since(t0));
    }

    auto timed_starts = [&](const char* label, session_tools::VerifyPacing pacing) -> std::vector<double> {
        std::vector<double> out;
        for (int i = 0; i < kStarts; ++i) {
            const std::string name = fmt::format("{}{}", label, i);
            const auto t0 = Clock::now();
            auto started = session_tools::start_agent_session_impl(name, folder, "claude", "local", std::nullopt,
                                                                   std::nullopt, pacing);
            if (!started) {
                fmt::print("start {} failed: {}\n", name, started.error().message);
                return {};
            }
            out.push_back(seconds_since(t0));
        }
        return out;
    };
    const auto tool_paced = timed_starts("paced", {});
    const auto tool_quick = timed_starts("quick", {std::chrono::milliseconds(100), 450, std::chrono::milliseconds(100)});
    if (tool_paced.empty() || tool_quick.empty()) return 1;

    // Converse to an idle agent, one message at a time.
    auto boss = session_log::find_session_by_name_and_machine("paced0", "local");
    auto eng = session_log::find_session_by_name_and_machine("quick0", "local");
    if (!boss || !*boss || !eng || !*eng) return fmt::print("rows of the started sessions are missing\n"), 1;
    std::vector<double> converse;
    for (int i = 0; i < kMessages; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the agent finishes its turn: idle again
        const auto t0 = Clock::now();
        auto answer = session_tools::tool_converse(nlohmann::json{{"to_session_id", (*eng)->id}, {"message", fmt::format("ping {}", i)}},
                                                   session_tools::Caller::session((*boss)->id));
        if (!answer || answer->find("\"status\":\"delivered\"") == std::string::npos) {
            fmt::print("converse {} not delivered: {}\n", i, answer ? *answer : answer.error().message);
            continue;
        }
        converse.push_back(seconds_since(t0));
    }

    const double b = median(bare), paced = median(tool_paced), quick = median(tool_quick);
    fmt::print("start, bare new-session + send-keys until the agent shows: p50 {:.3f} s ({} starts)\n", b, kStarts);
    fmt::print("start_agent_session, tool pacing (0.25 s, then 2 s): p50 {:.3f} s  ratio {:.2f}x  verification adds {:.3f} s\n",
               paced, paced / b, paced - b);
    fmt::print("start_agent_session, quick pacing (0.1 s looks):   p50 {:.3f} s  ratio {:.2f}x  verification adds {:.3f} s\n",
               quick, quick / b, quick - b);
    fmt::print("converse to an idle agent, delivered: p50 {:.3f} s  p99 {:.3f} s ({} of {} delivered)\n",
               median(converse), percentile(converse, 0.99), converse.size(), kMessages);
    fmt::print("goals: verification adds under 1 s; delivered within 1 s (p50)\n");

    (void)tmux::run({"kill-server"});
    return 0;
}
