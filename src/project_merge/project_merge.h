#pragma once
// Merging one project row into another, and re-applying recorded merges.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::project_merge {

struct AppliedMerge {
    int64_t from_project_id = 0;
    int64_t into_project_id = 0;
    std::vector<std::string> moved;  // report lines of what was moved
};

// Creates project_merges when missing and merges project rows that reappeared
// for a recorded path into the recorded surviving project again.
Result<std::vector<AppliedMerge>> apply_recorded(sql::Connection& conn);

// The project a (machine, normalised path) was merged into, if any.
std::optional<int64_t> merged_into(sql::Connection& conn, const std::string& machine_id, const std::string& path);

// Re-points every row of `from` to `into`, records the merge and deletes `from`
// (all rolled back with dry_run). Gives the report lines.
Result<std::vector<std::string>> merge_projects_opt(sql::Connection& conn, int64_t from, int64_t into, bool dry_run);

}  // namespace brek::project_merge
