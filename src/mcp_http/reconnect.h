#pragma once
// Claude Code gives up on a tool server it could not reach for a while (say,
// while the app restarted) and says so in its own log. This sweep finds the
// project folders whose latest connection event is such a give-up and types
// "/mcp reconnect all" into the registered Claude Code sessions working there,
// on Brek's own tmux server, at most once per session every ten minutes.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brek::mcp_http::reconnect {

struct Pane {
    std::string tmux;
    std::string machine;
    std::string cwd;
    std::optional<std::string> kind;
    bool operator==(const Pane&) const = default;
};

using Clock = std::chrono::system_clock;

// Names of the project folders under `root` with a recent log that ends given up.
std::set<std::string> cut_off_folders(const std::filesystem::path& root, Clock::time_point now);

// The panes to type into, in the order given.
std::vector<Pane> targets(const std::vector<Pane>& panes, const std::set<std::string>& cut_off,
                          const std::map<std::string, Clock::time_point>& last_sent, Clock::time_point now,
                          std::chrono::seconds cooldown);

// Claude Code's cache folder on this computer.
std::filesystem::path cache_root();

// One sweep now; makes sure the two-minute sweep thread runs.
void start();
// Runs one sweep on the calling thread (tests).
void sweep_now();
// Stops the sweep thread (with the front door).
void stop();

namespace detail {
// Forgets when commands were sent (tests).
void forget_sent();
}  // namespace detail

}  // namespace brek::mcp_http::reconnect
