#pragma once
// Closing agent sessions. The tool is guarded: a session may close itself;
// otherwise only the project's Manager closes its sessions (Brek's own agent
// may waive that when the user said yes), and then the close guard refuses
// sessions that are busy or in use by the user. The application's own close
// is the unguarded close.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

Result<std::string> close_session_by_id(const nlohmann::json& arguments, const Caller& caller);
Result<std::string> close_session_unguarded(const nlohmann::json& arguments);

// The voice owner text names the session ("id:<n>"), or its resolved id is the session.
bool voice_hold_is_owned_by(std::string_view owner, int64_t session_id, std::optional<int64_t> owner_session_id);
// The floor service's answer says it released the floor.
bool floor_released(const nlohmann::json& answer);

}  // namespace brek::session_tools
