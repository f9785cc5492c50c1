#pragma once
// House rules and project memory while the central stream is on: the rule
// store on cs_house_rules, and the one-time copy of the registry's projects,
// rules and memory into the central-stream tables that runs before the first
// access to that knowledge in each process.

#include "base/error.h"
#include "session_log/house_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::central_stream {

struct CsHouseRule {
    int64_t id = 0;
    std::optional<int64_t> legacy_rule_id;
    std::string triggers;
    std::string rule_text;
    bool enabled = true;
    std::optional<int64_t> project_id;  // a central-stream project id
    std::optional<std::string> project_name;
    std::optional<std::string> examples;
    double created_at = 0;
    std::optional<std::string> scope;
    std::optional<std::string> scope_target;
    std::optional<double> updated_at;
    std::string source;  // "user" when stored as NULL
};

// None of the four checks enabled(): their callers choose the store.
Result<int64_t> cs_add_house_rule(const std::string& triggers, const std::string& rule_text,
                                  const session_log::HouseRuleScope& scope, const std::string& examples);
Result<std::vector<CsHouseRule>> cs_list_house_rules(bool enabled_only);
// True when a row changed; with neither a text nor a scope nothing changes.
Result<bool> cs_update_house_rule(int64_t id, const std::optional<std::string>& rule_text,
                                  const std::optional<session_log::HouseRuleScope>& scope);
Result<bool> cs_remove_house_rule(int64_t id);

// Runs backfill_knowledge the first time in the process; concurrent first
// callers wait for that one run.
void ensure_backfilled();
// The copy itself; never fails to its caller (problems are logged).
void backfill_knowledge();

namespace detail {
// Lets the next ensure_backfilled run the copy again (tests change HOME).
void reset_backfill_guard();
}  // namespace detail

}  // namespace brek::central_stream
