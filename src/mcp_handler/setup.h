#pragma once
// First-run setup's tool. The project finder it scans with lives in a layer
// above; the layer that has it installs SETUP_SERVICES when it starts.

#include "base/error.h"
#include "base/hook.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brek::mcp_handler {

struct SetupServices {
    // The scan of the home folder for project folders, as JSON text.
    std::function<Result<std::string>()> find_projects;
    // The entries kept as typed (trimmed, repeats dropped) and true, or the entries that are no folders and false.
    std::function<std::pair<std::vector<std::string>, bool>(const std::vector<std::string>& entries)> check_folders;
};
extern Hook<SetupServices> SETUP_SERVICES;

// One setup call: the application's answer or a text of the tool's own, or the refusal.
Result<std::string> tool_setup(const nlohmann::json& arguments);

}  // namespace brek::mcp_handler
