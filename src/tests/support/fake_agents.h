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

// Puts `claude` and `codex` where installers put them (~/.local/bin) and has
// the panes' login shells (bash) add that folder to PATH, as a user's profile
// does: for tests that start or resume agents the way the system does.
inline void install_fake_agents_on_path(const std::filesystem::path& home) {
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
    ::setenv("SHELL", "/bin/bash", 1);
}

}  // namespace brek::test
