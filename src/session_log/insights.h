#pragma once
// Usage figures about the user's own work for the dashboard: sessions and how
// long they ran, when (local hours and weekdays), on which projects and
// machines, streaks of working days, where inputs came from, and this week
// against the last. Read-only; nothing is cached.

#include "base/error.h"

#include <string>

namespace brek::session_log {

// The figures as one compact JSON object with its keys in ascending order.
Result<std::string> developer_insights();

}  // namespace brek::session_log
