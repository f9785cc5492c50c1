#pragma once
// The session_snapshots table (pane snapshots) inside sessions.db.

#include "base/error.h"
#include "base/sqlite.h"

namespace brek::session_snapshot {

// Creates session_snapshots with its indexes and adds machine_id and kind to older tables.
Result<void> create_table(sql::Connection& conn);

}  // namespace brek::session_snapshot
