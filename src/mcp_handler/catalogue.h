#pragma once
// The tool catalogue agents list with tools/list: name, description and
// argument schema of each tool, in a fixed order. The descriptions are the
// agents' whole manual; every rule they state is one a handler keeps.

#include <nlohmann/json.hpp>

#include <vector>

namespace brek::mcp_handler {

// The catalogue in its order, built afresh on every call (it reads no state).
// Entries land here as their tools are built.
std::vector<nlohmann::json> tools_core();

}  // namespace brek::mcp_handler
