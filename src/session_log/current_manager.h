#pragma once

#include "session_log/record.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace brek::session_log {

// The project's current Manager among its rows: open, role "manager" or "pm",
// not a scheduled run, not `leave_out` (0 for none); the one created last wins,
// ties going to the higher id.
std::optional<TmuxSessionRecord> current_manager(std::vector<TmuxSessionRecord> rows, int64_t leave_out);

}  // namespace brek::session_log
