#pragma once
// New projects and project trust: an idea of the user's becomes a folder under
// ~/projects with a README and a git repository, registered so that work can be
// delegated there at once; a folder the user chose is marked trusted in Claude
// Code's per-user configuration so its agents do not stop at the first-run
// question; and the project-fit signals Brek's own agent weighs a request by.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::new_project {

// Lower-case ASCII letters and digits; every run of anything else one "-",
// never leading or trailing.
std::string folder_name_for(std::string_view name);

Result<std::string> tool_new_project(const nlohmann::json& arguments, const session_tools::Caller& caller);

// Marks the folder trusted in ~/.claude.json of the machine ("hasTrustDialogAccepted"),
// keeping everything else in the file; an unreadable file is never rewritten.
// Never fails: the agent asks its own question when this could not be done.
void ensure_project_trusted(std::string_view machine, const std::string& folder);

struct ProjectFitSignals {
    std::optional<double> hours;
    std::optional<double> deadline_days;
    std::optional<double> spend_usd;
    std::optional<uint32_t> agents;
    std::optional<uint32_t> machines;
    std::optional<uint32_t> goals;
    bool recurring = false;
    bool deploy = false;
};
std::optional<ProjectFitSignals> project_fit_from(const nlohmann::json& value);

}  // namespace brek::new_project
