#pragma once
// Where the fake coding agents live (src/tests/support/fake_agents), found
// from the test binary's build tree so it works from any working folder.

#include "source_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brek::test {

inline std::filesystem::path fake_agents_dir() {
    if (const char* over = std::getenv("BREK_FAKE_AGENTS")) return over;
    return source_root() / "src" / "tests" / "support" / "fake_agents";
}

inline std::string fake_agent(const std::string& name) { return (fake_agents_dir() / name).string(); }

}  // namespace brek::test
