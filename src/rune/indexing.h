#pragma once
// The indexing pipeline: which projects are indexed, full passes over all of
// them, one folder indexed in the background on request, and the root folder
// of a named project. Every pass holds the embedding gate for its whole
// work, so passes, folder passes and the watcher's batches run one at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brek::rune {

// Set while a full pass (or a clean-up) runs.
std::atomic<bool>& indexing_flag();

enum class FolderState : uint8_t { Idle = 0, Indexing = 1, Completed = 2, Failed = 3 };
std::atomic<uint8_t>& folder_index_status();
// "idle", "indexing", "completed", "failed"
std::string_view folder_state_text(uint8_t state);

struct FolderRunning {};
struct FolderFinished {
    uint32_t symbols = 0;
};
struct FolderFailed {
    std::string message;
};
struct FolderIndexInfo {
    std::string project;
    std::variant<FolderRunning, FolderFinished, FolderFailed> outcome;
};
// The latest folder pass, under its own lock.
std::optional<FolderIndexInfo> folder_index_info();

// (root path, project name), at most 12: pinned ones first, then recent ones.
std::vector<std::pair<std::string, std::string>> projects_to_index();

// Symbols stored by the pass; 0 when skipped; -1 when it could not run.
int32_t index_projects();

// 0 when the folder pass was started, -1 when refused, -2 while one runs.
int32_t index_folder(const std::string& folder, const std::string& project);

// A folder pass on the thread "rune-index-folder". `work` is what the thread
// runs in place of indexing the folder itself (the remote pipeline passes
// its own); it returns what index_folder_inner would.
void start_background_index(const std::string& folder, const std::string& project,
                            std::function<int32_t()> work = {});

// Symbols stored, 0 when none were found, -1 on failure; on the caller's thread.
int32_t index_folder_inner(const std::string& folder, const std::string& project,
                           const std::optional<std::string>& record_path = std::nullopt);

std::optional<std::string> project_root(const std::string& project);

namespace detail {
// Tests: every flag and record back to a fresh process's.
void reset_indexing();
}  // namespace detail

}  // namespace brek::rune
