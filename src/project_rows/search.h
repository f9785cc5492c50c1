#pragma once
// Project rows for pickers: every project with a folder, and every merged
// folder no project occupies again (under its target's name), filtered by
// machine and by a text the display name contains.

#include "base/error.h"
#include "base/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::project_rows {

struct ProjectRow {
    std::string machine_id;
    std::optional<std::string> name;
    std::string path;
    double updated_at = 0;
    std::string label;  // the display name (see label)
};

// The name trimmed; else the folder's last component trimmed; else "(no name)".
std::string label(const std::optional<std::string>& name, std::string_view path);

// Rows (of `machine` when given) whose display name, lower-cased, contains the
// lower-cased query; ordered by machine, then lower-cased display name.
Result<std::vector<ProjectRow>> search(sql::Connection& conn, const std::optional<std::string>& query,
                                       const std::optional<std::string>& machine);

}  // namespace brek::project_rows
