#pragma once
// Telling a project's sessions that the project now has a Manager of its own.

#include "session_log/record.h"

#include <cstddef>
#include <cstdint>

namespace brek::session_log {

// Sends every open session of the project other than the new Manager a system
// message naming the Manager; gives how many were told.
size_t project_got_manager(int64_t project_id, const TmuxSessionRecord& manager);

}  // namespace brek::session_log
