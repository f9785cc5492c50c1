#pragma once
// Where the fake coding agents live (src/tests/support/fake_agents), found
// from the test binary's build tree so it works from any working folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brek::test {

inline std::filesystem::path fake_agents_dir() {
    if (const char* over = std::getenv("BREK_FAKE_AGENTS")) return over;
    std::error_code ec;
    auto at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::ifstream cache(at / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL="))
                return std::filesystem::path(line.substr(30)) / "src" / "tests" / "support" / "fake_agents";
    }
    return std::filesystem::path(__FILE__).parent_path() / "fake_agents";
}

inline std::string fake_agent(const std::string& name) { return (fake_agents_dir() / name).string(); }

}  // namespace brek::test
