#pragma once
// First-run setup's folder finder: walks the home folder for a few seconds,
// recognises project roots by their marker files, and proposes container
// folders or single projects. It reads the file system only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::project_finder {

using Clock = std::chrono::steady_clock;

struct FolderHit {
    std::string path;
    std::string kind;  // "folder" or "project"
    size_t projects = 0;
    std::vector<std::string> names;
    bool suggested = true;
};

struct FindResult {
    std::vector<FolderHit> folders;
    size_t total_projects = 0;
    bool partial = false;
    std::vector<std::string> searched;
};

// The result as JSON text, keys in their documented order.
std::string to_json(const FindResult& result);

// BREK_SETUP_SEARCH_ROOT when set and not empty (explicit), else HOME, else "/".
std::pair<std::filesystem::path, bool> search_root();
FindResult find();
FindResult find_in(const std::filesystem::path& root, std::chrono::milliseconds budget);

// The entries kept as typed, or the entries that are not folders.
std::pair<std::vector<std::string>, bool> check_folders(const std::vector<std::string>& entries);

bool is_project(const std::filesystem::path& folder);
// Visible subfolders (no symbolic links), from at most 400 entries, in name order.
std::vector<std::filesystem::path> list_dirs(const std::filesystem::path& folder);
std::optional<std::vector<std::filesystem::path>> consider(const std::filesystem::path& root,
                                                           const std::filesystem::path& folder,
                                                           std::vector<FolderHit>& hits, Clock::time_point deadline);
bool suggested(const std::filesystem::path& root, const std::filesystem::path& folder);
std::string tilde(const std::filesystem::path& root, const std::filesystem::path& folder);
std::string name_of(const std::filesystem::path& folder);

}  // namespace brek::project_finder
