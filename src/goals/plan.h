#pragma once
// What a project's goals allow now (the plan), which goals are overdue for a
// report, the reminders to their creators, the user's own moves from the
// application's goal cards, and the hint that a session's work is all closed.

#include "base/error.h"
#include "base/sqlite.h"
#include "goals/goals.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::goals {

struct Plan {
    std::vector<Goal> ready;
    std::vector<std::pair<Goal, std::vector<int64_t>>> waiting;
    std::vector<Goal> blocked;
    std::vector<Goal> to_accept;
};

struct NudgeGroup {
    int64_t creator = 0;
    std::vector<Goal> goals;
};

Result<Plan> plan_into(sql::Connection& conn, int64_t project_id);
Result<Plan> plan(int64_t project_id);

Result<std::vector<Goal>> stale_into(sql::Connection& conn, std::optional<int64_t> project_id, double now);
Result<std::vector<Goal>> stale(std::optional<int64_t> project_id);

Result<std::vector<NudgeGroup>> due_nudges_into(sql::Connection& conn, double now);
Result<void> mark_nudged_into(sql::Connection& conn, const std::vector<int64_t>& goal_ids, double now);
std::string nudge_text(const std::vector<Goal>& goals, double now);
// One sweep; the number of reminders sent. Never fails.
unsigned nudge_stale();

// The user's move from the application: "accept", "send_back" or "drop".
// Only the application's own entry point may call this: the user acts with
// the Manager's rights.
Result<Goal> user_action_into(sql::Connection& conn, int64_t goal_id, std::string_view action,
                              const std::optional<std::string>& note);
Result<Goal> user_action(int64_t goal_id, std::string_view action, const std::optional<std::string>& note);

std::optional<std::string> close_hint(std::optional<int64_t> session, const std::vector<Goal>& goals);

// Whether a machine is the fleet's hub Mac while this Mac is not; the fleet
// link installs it (none: no machine is).
void set_hub_elsewhere_test(bool (*hub_elsewhere)(std::string_view machine_id));

}  // namespace brek::goals
