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

// The fake agents found where installers put them (~/.local/bin), and login
// shells that put that folder on PATH as a user's profile does, with a plain
// "$ " prompt: the world in which a start types "claude" into a pane.
inline void install_fake_agents(const std::filesystem::path& home) {
    const std::filesystem::path bin = home / ".local" / "bin";
    std::filesystem::create_directories(bin);
    for (const char* agent : {"claude", "codex"}) {
        const std::filesystem::path p = bin / agent;
        std::ofstream(p) << "#!/bin/sh\nexec " << fake_agent(agent) << " \"$@\"\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    std::ofstream(home / ".profile") << "PATH=\"$HOME/.local/bin:$PATH\"\n";
    std::ofstream(home / ".bashrc") << "PS1='$ '\n";
}

}  // namespace brek::test
