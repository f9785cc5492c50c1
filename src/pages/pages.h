#pragma once
// The pages library table inside sessions.db.

#include "base/error.h"
#include "base/sqlite.h"

namespace brek::pages {

// Creates the pages table and adds its tags column to older tables.
Result<void> create_table(sql::Connection& conn);

}  // namespace brek::pages
