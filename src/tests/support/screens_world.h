#pragma once
// What the screens tests share: the screens root inside the test's own home,
// writing and reading a file in one call, and the error text of a result.

#include "base/paths.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace brek::testing {

inline std::filesystem::path screens_root() { return paths::home() / "screens"; }

inline void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& path) {
    auto bytes = paths::read_file(path);
    return bytes ? *bytes : std::string("<missing>");
}

// The error text of a result, or "<ok>".
inline std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

}  // namespace brek::testing
