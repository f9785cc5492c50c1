#pragma once
// The research tool: agents save what they looked up once, find it again by
// meaning (or by words when meaning finds nothing), list recent findings,
// read one in full and see the cache's statistics. Searches and reads are
// noted for the recall ledger under the session the tool server proved.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brek::research_tool {

// `caller` is the proven calling session (none for a caller no front door proved).
Result<std::string> tool_research(const nlohmann::json& arguments, std::optional<int64_t> caller);

// Puts the handler into the tool server's slot.
void install();

}  // namespace brek::research_tool
