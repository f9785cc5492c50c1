#pragma once
// The file watcher: keeps the code index current between full passes. It
// watches every folder of the indexed projects through inotify, lets a file
// settle for 2 quiet seconds, then updates exactly the files that changed
// or went away: their rows, edges and vectors, and the vector index in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::rune {

// Starts the thread "rune-watcher" unless it runs; also starts the daily
// pass and, when the store's graph is not current, a full pass.
void start_watcher();
// Stops the watcher; changes still pending are dropped.
void stop_watcher();
bool watcher_running();

// Whether a path lies in build output or tool folders of its project.
bool is_build_output(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::string>>& projects);

// inotify watches the running watcher holds, and the system's limit.
struct WatchCounts {
    uint64_t in_use = 0;
    std::optional<uint64_t> max_user_watches;
};
WatchCounts watch_counts();

}  // namespace brek::rune
