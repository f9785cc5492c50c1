#pragma once
// Driving the application's window for an agent: the session-control verbs
// go to the application's callback with one JSON payload; a target session
// is resolved first; and making a session a project's Manager waits for the
// user's own yes, never for a token the asking agent could pass back itself.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::session_tools {

// The verbs, in their order.
const std::vector<std::string>& session_control_verbs();

Result<std::string> tool_session_control(const nlohmann::json& arguments, const Caller& caller);

// The application's answer to a verb ("{}" for a null answer); the callback's lock is held for the call.
Result<std::string> call_session_control(std::string_view verb, std::string_view payload);

// How a promotion is put to the user: the token, the question, the asking
// session and the target. The decision service installs this; without it a
// promotion cannot be confirmed and nothing changes.
using AskUser = std::function<Result<void>(const std::string& token, const std::string& question, int64_t caller,
                                           int64_t target)>;
void set_promotion_asker(AskUser ask);

// The user's answer to a pending promotion: yes carries it out through the
// application; no (or an unknown or expired token) drops it.
Result<std::string> answer_promotion(const std::string& token, bool yes);

namespace detail {
// Forgets pending promotions and the asker; ages every pending entry (tests of expiry).
void reset_promotions();
void age_promotions(std::chrono::seconds by);
}  // namespace detail

}  // namespace brek::session_tools
