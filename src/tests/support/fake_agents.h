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
    namespace fs = std::filesystem;
    const fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    for (const char* agent : {"claude", "codex"}) {
        const fs::path p = bin / agent;
        std::ofstream(p) << "#!/bin/sh\nexec " << fake_agent(agent) << " \"$@\"\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::ofstream(home / ".profile") << "PATH=\"$HOME/.local/bin:$PATH\"\n";
    std::ofstream(home / ".bashrc") << "PS1='$ '\n";
}

// As install_fake_agents, with bash as the panes' shell, for tests whose panes
// must read that profile whatever shell the machine gives.
inline void install_fake_agents_on_path(const std::filesystem::path& home) {
    install_fake_agents(home);
    ::setenv("SHELL", "/bin/bash", 1);
}

}  // namespace brek::test
