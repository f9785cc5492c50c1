#pragma once
// Project rows for pickers: every project with a folder, filtered by machine
// and by a text the label contains.

#include "base/error.h"
#include "base/sqlite.h"

#include <optional>
#include <string>
#include <vector>

namespace brek::project_rows {

struct ProjectRow {
    std::string machine_id;
    std::optional<std::string> name;
    std::string path;
    double updated_at = 0;
    std::string label;  // the name, or the folder's last component when the row has none
};

// Rows with a path (of `machine` when given) whose label, lower-cased, contains
// the lower-cased query; ordered by label, then machine, then path.
Result<std::vector<ProjectRow>> search(sql::Connection& conn, const std::optional<std::string>& query,
                                       const std::optional<std::string>& machine);

}  // namespace brek::project_rows
