#pragma once
// Which files of a project are sources the Rune index reads. One selection
// program, run by Debian's python3, decides it on this machine and on others:
// it honours the project's git ignore rules (nested ones included), leaves out
// build output, caches, virtual environments, installed packages, data
// folders, copies, symbolic links and oversized files, and keeps only the
// languages the extraction handles. It never follows a link and never reads
// outside the project root.

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brek::process {
struct Command;
}

namespace brek::rune {

inline constexpr std::string_view kPython = "/usr/bin/python3";
inline constexpr std::chrono::seconds kSelectionTimeout{60};
inline constexpr uint64_t kSelectionOutputLimit = 16 * 1024 * 1024;

// The program's text, run as `python3 -I -c <program> <root> <policy> [mode]`:
// no mode walks the root; "-" checks the candidates given as a JSON array on
// standard input, any other JSON array text checks those; "--explain" maps
// each candidate on standard input to the folder it is left out under.
const std::string& selection_program();

// The fixed selection policy as compact JSON.
const std::string& selection_policy();

// The command that runs the program over `root` with the policy; a caller adds
// the mode. (Include "process.h" to use it.)
process::Command selection_command(const std::filesystem::path& root);

// The selected files as absolute paths (root joined with each name, in the
// program's order): every source of the root, or those of `candidates` (names
// relative to the root) that are sources now. A candidate that no longer
// exists is selected, so its rows can be removed. The error is the program's
// error output, or why it could not be run.
Result<std::vector<std::filesystem::path>> source_files(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& candidates = std::nullopt,
    std::chrono::milliseconds timeout = kSelectionTimeout);

}  // namespace brek::rune
