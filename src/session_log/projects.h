#pragma once
// Projects: a folder on one machine in which the user's agents work, one row
// of `projects` per (machine, normalised folder).

#include "base/error.h"
#include "base/sqlite.h"
#include "project_merge/project_merge.h"
#include "project_rows/search.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::session_log {

// Expands a leading "~" with the machine's home folder and removes trailing
// '/' (a path of only slashes stays as it is). A result that still begins with
// "~" means the machine's home folder is not known.
std::string normalize_project_path(std::string_view machine_id, std::string_view path);

// Finds or creates the project of (machine, path), or of a name alone (a
// placeholder). Runs on the caller's connection, normally the shared one.
Result<std::optional<int64_t>> ensure_project(sql::Connection& conn, const std::string& machine_id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& path);

// ensure_project on the shared read-write connection.
Result<std::optional<int64_t>> register_project(const std::string& machine_id, const std::optional<std::string>& name,
                                                const std::optional<std::string>& path);

// The nearest enclosing folder that holds ".git", and its name (this computer's files).
std::optional<std::filesystem::path> detect_project_path(const std::filesystem::path& path);
std::optional<std::string> detect_project(const std::filesystem::path& path);

// (name, normalised path) of the project a working folder belongs to.
std::pair<std::optional<std::string>, std::optional<std::string>> project_from_cwd(
    const std::string& machine_id, const std::optional<std::string>& cwd);

std::optional<int64_t> canonical_project_id(const std::string& machine_id, const std::string& name);
std::optional<int64_t> project_id_for_name(const std::string& name);
Result<std::vector<int64_t>> project_ids_for_name(const std::string& name);
Result<std::optional<int64_t>> project_id_for_path(const std::string& machine_id, const std::string& path);

Result<std::vector<project_rows::ProjectRow>> search_projects(const std::optional<std::string>& query,
                                                              const std::optional<std::string>& machine_id);

struct RecentLocalProject {
    std::string project_name;
    std::string project_path;
    double last_started_at = 0;
};
Result<std::vector<RecentLocalProject>> recent_local_projects(double since);

// Replaces the machine's project list: inserts or renames the listed folders
// and deletes unlisted ones that no session points at. An empty list deletes nothing.
Result<void> sync_projects_for_machine(const std::string& machine_id,
                                       const std::vector<std::pair<std::string, std::string>>& projects);

struct CanonicalizeResult {
    int64_t merged = 0;
    int64_t dropped = 0;
};
// Merges rows whose paths normalise to the same folder and drops unused placeholders.
Result<CanonicalizeResult> canonicalize_projects();

// Merges project `from` into `into` on the shared connection (dry_run: only tells what would move).
Result<project_merge::Moved> merge_projects(int64_t from, int64_t into, bool dry_run);

}  // namespace brek::session_log
