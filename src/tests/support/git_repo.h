#pragma once
// Real git repositories for tests, made and changed through Debian's git with
// the process runner; commits carry a fixed test identity.

#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brek::testing {

// Runs git in `dir`; fails the test (and returns false) when git does not exit 0.
inline bool run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    process::Command command("git");
    command.add_args({"-C", dir.string(), "-c", "user.email=test@example.invalid", "-c", "user.name=Test"});
    command.add_args(args);
    auto out = process::run(command, "", process::Deadline::after(std::chrono::seconds(30)), 1 << 20);
    if (!out) {
        ADD_FAILURE() << command.display() << ": " << out.error().text();
        return false;
    }
    if (!out->success()) {
        ADD_FAILURE() << command.display() << ": " << out->stderr_bytes;
        return false;
    }
    return true;
}

// A new repository in `dir` (created when missing) with one empty commit.
inline bool init_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return run_git(dir, {"init", "-q"}) && run_git(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
}

// Writes a file below `root`, creating its folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace brek::testing
