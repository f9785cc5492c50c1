#pragma once
// What is in force in a project, derived from its journal and goals: the open
// goals, the decisions no later beat retired, the open incidents and the
// latest chapter; the newest beat of every project; projects by their
// display name. Nothing here writes.

#include "base/error.h"
#include "base/sqlite.h"
#include "goals/goals.h"
#include "journal/journal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::journal {

struct ProjectState {
    std::vector<goals::Goal> goals;
    std::vector<JournalEntry> decisions;
    std::vector<JournalEntry> open_incidents;
    std::optional<JournalEntry> latest_chapter;
};
nlohmann::ordered_json to_json(const ProjectState& state);

struct ProjectDigest {
    int64_t project_id = 0;
    std::optional<std::string> name;
    std::string path;
    int64_t entry_count = 0;
    JournalEntry latest;
};
nlohmann::ordered_json to_json(const ProjectDigest& digest);

Result<ProjectState> project_state_for_ids(sql::Connection& conn, const std::vector<int64_t>& project_ids);
Result<ProjectState> project_state_into(sql::Connection& conn, int64_t project_id);
Result<ProjectState> project_state(int64_t project_id);
Result<ProjectState> project_state_by_name(std::string_view name);

Result<std::vector<int64_t>> project_ids_for_name_into(sql::Connection& conn, std::string_view name);
Result<std::vector<goals::Goal>> all_goals_by_name_into(sql::Connection& conn, std::string_view name);
Result<std::vector<goals::Goal>> all_goals_by_name(std::string_view name);

Result<std::vector<ProjectDigest>> all_projects_latest_into(sql::Connection& conn);
Result<std::vector<ProjectDigest>> all_projects_latest();

struct ProjectMeta {
    std::optional<std::string> name;
    std::string path;
};
std::optional<ProjectMeta> project_meta(int64_t project_id);

}  // namespace brek::journal
