// The helper tool limit with 32 user-made manifests read afresh on every call,
// beside one bare read of a manifest file; and collecting rest candidates over
// 50 tmux sessions, beside a bare tmux list-panes plus ps. One run, ratios printed.

#include "bench_registry.h"
#include "base/paths.h"
#include "helpers/helpers.h"
#include "process.h"
#include "resting/candidates.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tmux/runner.h"
#include "tmux_socket/tmux_socket.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace brek;
using bench::Clock;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr int kManifests = 32;
constexpr int kCalls = 500;
constexpr int kSessions = 50;
constexpr int kRounds = 10;

void gate_figures(const fs::path& home) {
    const fs::path dir = helpers::user_folder(home);
    fs::create_directories(dir);
    for (int i = 0; i < kManifests; ++i) {
        const std::string id = fmt::format("spec-{:02}", i);
        std::ofstream(dir / (id + ".json"))
            << nlohmann::json{{"id", id}, {"name", "Spec " + std::to_string(i)}, {"version", 1},
                              {"summary", "Helps with " + id + "."}, {"handles", {"my " + id}},
                              {"tools", helpers::specialist_tools()}, {"never", helpers::withheld_tools()},
                              {"role", "roles/helpers/specialist.md"}}
                   .dump(2);
    }
    const std::string folder = helpers::session_folder(home, "spec-07").string();
    const nlohmann::json args = {{"action", "run"}, {"intent", "calendar.create"}};
    size_t refused = 0;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) refused += helpers::gate_call(folder, i % 2 ? "brek_mac" : "brek_web", args) ? 1 : 0;
    const double gate = seconds_since(start) / kCalls;
    size_t bytes = 0;
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) bytes += paths::read_file(dir / "spec-07.json").value_or("").size();
    const double bare = seconds_since(start) / kCalls;
    fmt::print("gate_call over {} manifests: {:.3f} ms per call ({} of {} refused); goal under 1 ms\n", kManifests,
               gate * 1e3, refused, kCalls);
    fmt::print("bare read of one manifest file: {:.4f} ms ({} bytes read); ratio {:.1f}x\n", bare * 1e3, bytes,
               gate / bare);
}

bool collect_figures() {
    for (int i = 0; i < kSessions; ++i) {
        const std::string name = fmt::format("agent{:02}", i);
        if (!tmux::run({"new-session", "-d", "-s", name, "sleep 600"})) return false;
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, std::nullopt);
        if (!id) return false;
        (void)session_log::memory_db()->execute(
            "UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = ?1 WHERE id = ?2", name, *id);
    }
    size_t found = 0;
    auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) if (auto got = resting::collect_on("local", {})) found += got->size();
    const double collect = seconds_since(start) / kRounds;
    size_t lines = 0;
    start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        lines += tmux::run({"list-panes", "-a", "-F", "#{session_name}|#{window_activity}|#{pane_pid}|#{pane_active}"})
                     .value_or("")
                     .size();
        process::Command ps;
        ps.program = "/bin/ps";
        ps.args = {"-A", "-o", "pid=,ppid=,comm="};
        auto out = process::run(ps, "", process::Deadline::after(std::chrono::seconds(10)), 16u << 20);
        if (out) lines += out->stdout_bytes.size();
    }
    const double bare = seconds_since(start) / kRounds;
    fmt::print("collect_on over {} sessions: {:.2f} ms ({} candidates per round)\n", kSessions, collect * 1e3,
               found / kRounds);
    fmt::print("bare tmux list-panes plus ps: {:.2f} ms; ratio {:.2f}x (goal within 1.5x)\n", bare * 1e3,
               collect / bare);
    return true;
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("helpers-bench");
    if (!home) return 1;
    const fs::path root = home->path();
    fs::create_directories(root / "tmux");
    ::chmod((root / "tmux").c_str(), 0700);
    ::setenv("TMUX_TMPDIR", (root / "tmux").c_str(), 1);
    ::unsetenv("TMUX");
    if (!session_log::shared_rw()) return 1;
    gate_figures(root);
    const bool ok = collect_figures();
    (void)tmux::run({"kill-server"});
    if (!ok) fmt::print(stderr, "tmux sessions could not be started\n");
    return ok ? 0 : 1;
}
