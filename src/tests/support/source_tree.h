#pragma once
// The checkout the running test binary was built from, found through the
// build tree's CMakeCache.txt, so test data is found from any working folder
// (__FILE__ may be relative when the compiler cache rewrites paths).

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace brek::test {

// A value of the build tree's CMakeCache.txt ("NAME:TYPE=" given whole), or nothing.
inline std::optional<std::string> build_cache_value(std::string_view key) {
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::ifstream cache(at / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with(key)) return line.substr(key.size());
    }
    return std::nullopt;
}

inline std::filesystem::path source_root() {
    if (auto dir = build_cache_value("CMAKE_HOME_DIRECTORY:INTERNAL=")) return std::filesystem::path(*dir);
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

}  // namespace brek::test

namespace brek::test {

// The folder of fetched sources (scripts/fetch-sources), as the build tree was configured with it.
inline std::filesystem::path fetched_sources() {
    return std::filesystem::path(build_cache_value("BREK_SOURCES_DIR:PATH=").value_or(""));
}

}  // namespace brek::test
