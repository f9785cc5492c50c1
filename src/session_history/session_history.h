#pragma once
// The session history tool: search what sessions showed and said by meaning,
// open the stretch of a session around a hit, capture now, import the user's
// past queries, count what is stored, and clean stored rows up again.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brek::session_history {

Result<std::string> tool_session_history(const nlohmann::json& arguments);

}  // namespace brek::session_history
