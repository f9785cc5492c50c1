#pragma once
// Whether a new request looks like a project of its own: the reasons drawn
// from a rough estimate of the work, the question put to the user in fixed
// words, and the goal tag that records the answer. Text only, no storage.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::project_fit {

struct ProjectFit {
    std::optional<double> hours;
    std::optional<uint32_t> agents;
    std::optional<uint32_t> machines;
    std::optional<uint32_t> goals;
    std::optional<bool> recurring;
    std::optional<double> deadline_days;
    std::optional<double> spend_usd;
    std::optional<bool> deploy;
};

// The estimate as an agent passes it: numbers not below zero (counts rounded,
// halves away from zero, capped at 2^32-1), flags only for JSON true. None
// for anything but an object.
std::optional<ProjectFit> from_json(const nlohmann::json& value);

std::vector<std::string> reasons(const ProjectFit& fit, uint32_t goal_count);
std::string question(const std::vector<std::string>& reasons);
std::string advice(const std::optional<ProjectFit>& fit, uint32_t goal_count, std::optional<int64_t> goal_id);
std::optional<std::string> decision_tag(std::string_view answer);
// Two decimals, then trailing zeros and a trailing point dropped.
std::string trim(double number);

}  // namespace brek::project_fit
