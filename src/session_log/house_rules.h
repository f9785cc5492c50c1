#pragma once
// The user's standing instructions that are added to agents' messages when a
// trigger matches; stored, listed, edited and removed here (the matching
// belongs to the house-rule module).

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

struct HouseRuleScope {
    std::string scope;  // "system", "project", "agent" or "machine"
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> scope_target;  // the session or machine an agent or machine rule aims at
};

struct HouseRuleRow {
    int64_t id = 0;
    std::string triggers;
    std::string rule_text;
    bool enabled = true;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    double created_at = 0;
    std::optional<std::string> examples;
    std::optional<std::string> scope;
    std::optional<std::string> scope_target;
    std::optional<double> updated_at;
    std::string source;  // "user" unless another module wrote the rule
};

enum class RuleFilter { All, EnabledOnly };

Result<int64_t> add_house_rule(const std::string& triggers, const std::string& rule_text, const HouseRuleScope& scope,
                               const std::string& examples);
Result<std::vector<HouseRuleRow>> list_house_rules(RuleFilter filter);
// True when a row changed; with neither a text nor a scope nothing changes.
Result<bool> update_house_rule(int64_t id, const std::optional<std::string>& rule_text,
                               const std::optional<HouseRuleScope>& scope);
Result<bool> remove_house_rule(int64_t id);

}  // namespace brek::session_log
