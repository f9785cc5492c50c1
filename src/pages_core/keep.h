#pragma once
// What a shown file is (kind, title, the files it refers to) and where its
// files live from now on: in place, or copied into the library when they sit
// in a temporary folder that will be cleaned up.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::pages_core {

inline constexpr uint64_t kScanLimit = 8388608;        // texts read for references: below this
inline constexpr uint64_t kFileLimit = 209715200;      // largest file referenced or copied
inline constexpr size_t kMaxRefs = 200;
inline constexpr size_t kMaxFolderFiles = 2000;
inline constexpr uint64_t kMaxFolderBytes = 209715200;
inline constexpr int kMaxFolderDepth = 7;

struct Kept {
    std::filesystem::path base_dir;
    std::string main_file;
    std::vector<std::string> refs;
    uint64_t bytes = 0;
    bool copied = false;
    bool whole = false;
};

// "page", "markdown", "image", "audio", "video", "pdf" or "file".
std::string kind_of(const std::filesystem::path& path);

Result<Kept> keep(const std::filesystem::path& source, const std::filesystem::path& destination);

// Relative local files a page or Markdown text refers to, in order, distinct, at most 200.
std::vector<std::string> references(std::string_view text, std::string_view kind);

// Every ordinary file below the folder with its size; nothing when the tree is
// too deep, too big, has too many files or cannot be read.
std::optional<std::vector<std::pair<std::string, uint64_t>>> folder_files(const std::filesystem::path& folder);

std::string title_of(std::string_view fallback, std::string_view text, std::string_view kind);
std::optional<std::string> first_heading(std::string_view text, std::string_view kind);
std::optional<std::string> between(std::string_view text, std::string_view opening, std::string_view closing);
std::string squash(std::string_view text);
std::string unescape_entities(std::string_view text);

bool is_temporary(std::string_view path);
bool is_shared_temp_root(const std::filesystem::path& folder);

}  // namespace brek::pages_core
