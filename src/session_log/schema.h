#pragma once
// The layout of sessions.db: create_schema brings any file, new or old, to the
// current layout, idempotently (there is no schema version number).

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <vector>

namespace brek::session_log {

// Builds and migrates the whole schema on an open read-write connection.
// Leaves the busy time-out at 5000 ms.
Result<void> create_schema(sql::Connection& conn);

// Names every Manager row of an ordinary project after its project and
// un-names rows that no longer qualify; gives the ids whose name changed.
Result<std::vector<int64_t>> sync_manager_names(sql::Connection& conn);

}  // namespace brek::session_log
