#pragma once
// The goals ledger: cs_goals and its move history cs_goal_events, who may
// move a goal to which status, the journal beat of an accepted goal and the
// memory note of a reported one, goal tags, and goals as one-line texts.
// Goals are named "G-" and their row id in every text; the prefix is never
// stored. The actor is always the calling session as the tool server proved
// it, never an id taken from a tool call's arguments.

#include "base/error.h"
#include "base/sqlite.h"
#include "goals/tags.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::goals {

struct Goal {
    int64_t id = 0;
    int64_t project_id = 0;
    std::string title;
    std::optional<std::string> done_when;
    std::vector<int64_t> depends_on;
    std::optional<std::string> limits;
    std::optional<int64_t> owner_session_id;
    std::optional<int64_t> created_by_session_id;
    std::string status;
    std::optional<std::string> evidence;
    std::optional<std::string> blocked_reason;
    int64_t report_every_min = 60;
    std::optional<double> last_report_at;
    double created_at = 0;
    double updated_at = 0;
    std::optional<double> accepted_at;
    std::vector<std::string> tags;
    std::optional<std::string> owner_ref;

    bool is_active() const;
    bool is_closed() const;
};
nlohmann::ordered_json to_json(const Goal& goal);

struct NewGoal {
    std::string title;
    std::optional<std::string> done_when;
    std::vector<int64_t> depends_on;
    std::optional<std::string> limits;
    std::optional<int64_t> report_every_min;
    std::vector<std::string> tags;
};

struct GoalActor {
    std::optional<int64_t> session_id;
    bool is_manager = false;
};

enum class TagModeKind { Add, Replace, Remove };
struct TagMode {
    static Result<TagModeKind> parse(const std::optional<std::string>& mode);
};

// Both tables and their indexes; installed as the central stream's goals step.
Result<void> create_tables(sql::Connection& conn);
// Makes create_tables (and the topic-tag columns) run with the central-stream
// schema from now on; done once at start-up in every program that links the ledger.
void install_schema_hook();
// Gives the Manager watch the goals' one-line forms (installed when the ledger is linked).
void install_manager_watch_hook();

Goal map_goal(const sql::Statement& row);

Result<int64_t> add_into(sql::Connection& conn, int64_t project_id, const NewGoal& goal,
                         std::optional<int64_t> created_by, std::optional<int64_t> owner);
Result<int64_t> add(int64_t project_id, const NewGoal& goal, std::optional<int64_t> created_by,
                    std::optional<int64_t> owner);
Result<std::optional<Goal>> get_into(sql::Connection& conn, int64_t goal_id);
Result<std::optional<Goal>> get(int64_t goal_id);
Result<std::vector<Goal>> list_into(sql::Connection& conn, int64_t project_id, bool include_closed);
Result<std::vector<Goal>> list(int64_t project_id, bool include_closed);
Result<std::vector<Goal>> owned_by_into(sql::Connection& conn, int64_t session_id);
Result<std::vector<Goal>> owned_by(int64_t session_id);

Result<Goal> transition_checked(sql::Connection& conn, int64_t goal_id, std::string_view status,
                                const GoalActor& actor, const std::optional<std::string>& note, bool as_owner);
Result<Goal> transition_into(sql::Connection& conn, int64_t goal_id, std::string_view status, const GoalActor& actor,
                             const std::optional<std::string>& note);
Result<Goal> transition(int64_t goal_id, std::string_view status, const GoalActor& actor,
                        const std::optional<std::string>& note);
Result<void> event(sql::Connection& conn, int64_t goal_id, const std::optional<std::string>& from_status,
                   std::string_view to_status, std::optional<int64_t> by_session_id,
                   const std::optional<std::string>& note);
// The acceptance beat in the goal's project journal; failures are logged.
void journal_accepted(sql::Connection& conn, const Goal& goal, const GoalActor& actor);

Result<void> set_owner_into(sql::Connection& conn, int64_t goal_id, std::optional<int64_t> session_id);
Result<void> set_owner(int64_t goal_id, std::optional<int64_t> session_id);
Result<void> set_owner_ref_into(sql::Connection& conn, int64_t goal_id, std::string_view owner_ref);

Result<Goal> set_tags_into(sql::Connection& conn, int64_t goal_id, const std::vector<std::string>& tags,
                           TagModeKind mode, const GoalActor& actor);
Result<Goal> set_tags(int64_t goal_id, const std::vector<std::string>& tags, TagModeKind mode, const GoalActor& actor);

// "G-3, g-4 5" gives 3, 4, 5; pieces that are not numbers are skipped.
std::vector<int64_t> parse_ids(std::string_view text);

// Whether this Mac manages the goal: false only when its creator's session is
// on a peer Mac that runs its own copy of the system.
bool owned_here(const Goal& goal);
// The fleet's test of whether a machine runs its own copy; until the hub relay
// installs one, no machine does (null restores that).
void set_peer_test(bool (*peer_runs_brek)(std::string_view machine_id));
// The installed test's answer for a machine (false when none is installed).
bool peer_runs_brek(std::string_view machine_id);
std::string line(const Goal& goal);
std::string id_with_tags(const Goal& goal);
std::string label(int64_t goal_id, const std::optional<std::string>& machine);

}  // namespace brek::goals
