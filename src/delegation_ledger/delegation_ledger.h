#pragma once
// What a delegation needs of the goal ledger, the journal and the failure
// watch, given to the delegate tool below them: goals read from a brief's
// objects and created in the project's ledger, the brief's goal block, owners
// and drops, the journal's project of a folder, and the launch watch.

#include "base/error.h"
#include "goals/goals.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::delegation_ledger {

// One goal object of a brief: "each goal needs a 'title'" or
// "goal '<title>' needs 'done_when' — the check that proves it done".
Result<goals::NewGoal> new_goal_from(const nlohmann::json& value);

// "\n\nGOALS (ledger ids — report against these)\n", the look-first rule, one
// line per goal that loads ("G-<n>@<mac>" when a Mac is given), and the
// reporting rule; empty without ids.
std::string goals_brief_block(const std::vector<int64_t>& ids, const std::optional<std::string>& origin_mac);

// Fills the delegate tool's services from this layer (done when the module is linked).
void install();

}  // namespace brek::delegation_ledger
