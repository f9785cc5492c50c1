#pragma once
// The central-stream tables (all named cs_...) inside sessions.db.

#include "base/error.h"
#include "base/sqlite.h"

namespace brek::central_stream {

// Creates the central-stream tables, adds their later columns and makes sure
// cs_machines holds the row ('local', 'This Mac', 'local').
Result<void> create_tables(sql::Connection& conn);

}  // namespace brek::central_stream
