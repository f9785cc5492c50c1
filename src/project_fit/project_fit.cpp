#include "project_fit/project_fit.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brek::project_fit {

std::string trim(double number) {
    std::string s = fmt::format("{:.2f}", number);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::optional<ProjectFit> from_json(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<double> {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_number()) return std::nullopt;
        const double d = it->get<double>();
        if (!(d >= 0)) return std::nullopt;
        return d;
    };
    auto count = [&](const char* key) -> std::optional<uint32_t> {
        auto d = number(key);
        if (!d) return std::nullopt;
        return static_cast<uint32_t>(std::min(std::round(*d), 4294967295.0));
    };
    auto flag = [&](const char* key) {
        const auto it = v.find(key);
        return std::optional<bool>(it != v.end() && it->is_boolean() && it->get<bool>());
    };
    return ProjectFit{number("hours"), count("agents"), count("machines"), count("goals"), flag("recurring"),
                      number("deadline_days"), number("spend_usd"), flag("deploy")};
}

std::vector<std::string> reasons(const ProjectFit& fit, uint32_t goal_count) {
    std::vector<std::string> out;
    if (fit.hours && *fit.hours > 2) out.push_back(fmt::format("about {} hours of work", trim(*fit.hours)));
    const uint32_t agents = fit.agents.value_or(0);
    const uint32_t machines = fit.machines.value_or(0);
    if (agents > 1 && machines > 1) out.push_back(fmt::format("{} agents on {} Macs", agents, machines));
    else if (agents > 1) out.push_back(fmt::format("{} agents", agents));
    else if (machines > 1) out.push_back(fmt::format("{} Macs", machines));
    const uint32_t goals = fit.goals.value_or(goal_count);
    if (goals > 3) out.push_back(fmt::format("{} goals", goals));
    if (fit.recurring.value_or(false)) out.push_back("it recurs");
    else if (fit.deadline_days && *fit.deadline_days > 1)
        out.push_back(fmt::format("a deadline {} days away", trim(*fit.deadline_days)));
    if (fit.spend_usd && *fit.spend_usd > 5) out.push_back(fmt::format("about ${} to spend", trim(*fit.spend_usd)));
    else if (fit.deploy.value_or(false)) out.push_back("a deploy");
    return out;
}

std::string question(const std::vector<std::string>& rs) {
    std::string joined;
    for (const auto& r : rs) joined += (joined.empty() ? "" : ", ") + r;
    return fmt::format("This looks like a project ({}). Should it be a project, with its own Manager?", joined);
}

std::string advice(const std::optional<ProjectFit>& fit, uint32_t goal_count, std::optional<int64_t> goal_id) {
    if (!fit)
        return "for a new request, pass your rough estimate as project_fit {hours, agents, machines, goals, recurring, "
               "deadline_days, spend_usd, deploy}. Two or more of: >2 h, >1 agent or Mac, >3 goals, recurring or a "
               "deadline >1 day, >$5 or a deploy mean you ask the user whether it should be its own project.";
    const auto rs = reasons(*fit, goal_count);
    if (rs.size() < 2) return "";
    const std::string command = goal_id ? fmt::format("goals update id:{} project_decision:yes|no|later", *goal_id)
                                        : std::string("goals update \u2026 project_decision:yes|no|later");
    return fmt::format(
        "ask the user, in these words: \"{}\" Then record the answer with {} (and on a yes, start it with new_project).",
        question(rs), command);
}

std::optional<std::string> decision_tag(std::string_view answer) {
    const auto a = text::ascii_lower(text::trim(answer));
    if (a == "y" || a == "yes") return "project-yes";
    if (a == "n" || a == "no") return "project-no";
    if (a == "later" || a == "not now") return "project-later";
    return std::nullopt;
}

}  // namespace brek::project_fit
