#pragma once
// Secrets from the user's store, through the application's secret callback:
// the agents' tool, and reads the core makes on its own behalf.

#include "base/error.h"
#include "mcp_handler/tools.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

// The `secret` tool: names for anyone on this computer; a value for the
// proven session only, with the user's consent.
Result<std::string> tool_secret(const CallContext& call, const nlohmann::json& arguments);

// One value read for the core itself (the mail inbox's login); nothing when
// the store does not answer with a string value.
std::optional<std::string> protected_secret(std::string_view name, std::string_view reason);

namespace detail {
// Tests: how long a read waits for the user's answer, and forgetting open questions.
void set_secret_wait(std::chrono::milliseconds wait);
void forget_secret_asks();
}  // namespace detail

}  // namespace brek::mcp_handler
