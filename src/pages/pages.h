#pragma once
// The pages library table inside sessions.db: every file an agent showed the user.

#include "base/error.h"
#include "base/sqlite.h"

namespace brek::pages {

// Creates the pages table and its two indexes when missing and adds the tags
// column to tables made before it existed. Safe to run on every use.
Result<void> create_table(sql::Connection& conn);

}  // namespace brek::pages
