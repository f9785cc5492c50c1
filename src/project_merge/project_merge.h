#pragma once
// Merging one project row into another (registry rows and, when both have one,
// their central-stream project's rows), remembering the merged folder, and
// merging a project that reappears at a remembered folder again.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::project_merge {

// What a merge moved: (table label, rows changed) in the order the steps ran.
struct Moved {
    std::vector<std::pair<std::string, uint64_t>> rows;

    // Rows recorded under the label; 0 when the label is absent.
    uint64_t get(std::string_view label) const;
    void record(std::string label, uint64_t count) { rows.emplace_back(std::move(label), count); }
    bool operator==(const Moved&) const = default;
};

// The debug form of a Moved for log lines: [("sessions", 2), ("tmux_sessions", 1)].
std::string debug_string(const Moved& moved);

// One merge performed again by apply_recorded.
struct Replayed {
    int64_t from = 0;
    int64_t into = 0;
    Moved moved;
};

// Creates project_merges (machine_id, path, into_project_id, merged_at) when missing.
Result<void> create_table(sql::Connection& conn);

// Whether sqlite_master has a table of that name; any error counts as false.
bool table_exists(sql::Connection& conn, std::string_view name);

// Moves every row of project `from` to `into`, records from's folder, and
// deletes `from`, in one transaction (rolled back with dry_run, so the result
// tells what a merge would move). Refusals change nothing.
Result<Moved> merge_projects_opt(sql::Connection& conn, int64_t from, int64_t into, bool dry_run);
Result<Moved> merge_projects(sql::Connection& conn, int64_t from, int64_t into);

// Merges the projects that reappeared at a recorded folder into the recorded
// target again; the first failing merge stops the replay (earlier ones stay).
Result<std::vector<Replayed>> apply_recorded(sql::Connection& conn);

// The project a folder of a machine was merged into, when that project still
// exists; nothing otherwise (errors included).
std::optional<int64_t> merged_into(sql::Connection& conn, std::string_view machine_id, std::string_view path);

// The central-stream project of the target of the latest merge of that folder
// on any machine whose target still exists; nothing otherwise (errors included).
std::optional<int64_t> merged_cs_project(sql::Connection& conn, std::string_view path);

// The cs_projects row that stands for a registry project: by legacy_project_id
// first, else by machine and folder; the lowest id among equals. Nothing when
// cs_projects does not exist or no row matches.
Result<std::optional<int64_t>> cs_id_for(sql::Connection& conn, int64_t project_id);

}  // namespace brek::project_merge
