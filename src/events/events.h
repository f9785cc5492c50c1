#pragma once
// Topic events: small JSON messages published to the agent inbox under a
// dotted topic, which hub clients receive by subscribing with glob patterns
// ("*" one segment, "**" any number of segments).

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brek::events {

// Stores the event as an inbox row from and to "system" on "local"; gives its id.
Result<int64_t> publish(const std::string& topic, const nlohmann::json& payload);

bool glob_match(std::string_view topic, std::string_view pattern);
bool match_segs(const std::vector<std::string_view>& topic, const std::vector<std::string_view>& pattern);

}  // namespace brek::events
