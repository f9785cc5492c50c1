#pragma once
// Small file helpers for tests that build their world in the per-test HOME:
// the home folder, a whole file read or written, and a path's mode bits.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace brek::testing {

inline std::filesystem::path home_dir() {
    return std::filesystem::path(std::getenv("HOME"));
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the bytes, making missing parent folders first.
inline void put(const std::filesystem::path& p, std::string_view bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The permission bits of the path itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace brek::testing
