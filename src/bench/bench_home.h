#pragma once
// A fresh HOME with an opened sessions.db for one benchmark run, so figures
// never touch (or depend on) the user's own registry.

#include "base/paths.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brek::bench {

// The temporary folder that HOME now points to, or nothing (the reason printed).
inline std::optional<std::string> fresh_registry_home(const char* name) {
    std::string dir = (paths::temp_dir() / (std::string(name) + ".XXXXXX")).string();
    if (!::mkdtemp(dir.data())) return std::nullopt;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    auto conn = session_log::open_db();
    if (!conn) {
        fmt::print(stderr, "cannot open sessions.db: {}\n", conn.error().message);
        return std::nullopt;
    }
    // The record queries read this table before the project-merge module creates it.
    (void)conn->exec(
        "CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
        "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)");
    return dir;
}

}  // namespace brek::bench
