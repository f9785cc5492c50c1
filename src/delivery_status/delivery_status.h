#pragma once
// What became of a message: the delivery state of an inbox row for its sender
// or recipient, the user's read state of a message to the phone, the read
// receipts of a session, and an agent's settling of a delivery the system
// could not confirm. The caller is the session the tool server proved.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brek::delivery_status {

Result<std::string> tool_delivery_status(const nlohmann::json& arguments, std::optional<int64_t> caller);
Result<std::string> tool_resolve_delivery(const nlohmann::json& arguments, std::optional<int64_t> caller);

}  // namespace brek::delivery_status
