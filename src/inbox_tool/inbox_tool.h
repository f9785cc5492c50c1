#pragma once
// The mail pull inboxes as agents see them: create one for a Gmail account,
// list and read what it kept, clear items, poll now, set its sender filters,
// remove it. The polling, filter and storage are the pull inbox's own.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::inbox_tool {

inline constexpr const char* kKeychainService = "nifnq-iylwjy-mhm-evvebich";

Result<std::string> tool_inbox(const nlohmann::json& arguments, const session_tools::Caller& caller);

// The names in the user's secret store (the application's secret callback,
// "list"); empty when it cannot be asked.
std::vector<std::string> protected_secret_names();
// The project of the top-level Manager's folder, where user-level memory is kept.
std::optional<int64_t> memory_user_project_id();

}  // namespace brek::inbox_tool
