#pragma once
// The checkout the running test binary was built from, found through the
// build tree's CMakeCache.txt, so test data is found from any working folder
// (__FILE__ may be relative when the compiler cache rewrites paths).

#include <filesystem>
#include <fstream>
#include <string>

namespace brek::test {

inline std::filesystem::path source_root() {
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::ifstream cache(at / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL=")) return std::filesystem::path(line.substr(30));
    }
    return std::filesystem::current_path(ec);
}

}  // namespace brek::test

namespace brek::test {

// The folder of fetched sources (scripts/fetch-sources), as the build tree was configured with it.
inline std::filesystem::path fetched_sources() {
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::ifstream cache(at / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with("BREK_SOURCES_DIR:PATH=")) return std::filesystem::path(line.substr(22));
    }
    return {};
}

}  // namespace brek::test
