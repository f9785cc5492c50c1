#pragma once
// The user's own queries, imported as snapshots of kind "user_query" so the
// session search finds them: submitted prompts from the registry, the
// operator conversation, and the prompts in Claude Code's transcripts.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <filesystem>

namespace brek::session_snapshot {

struct ImportCounts {
    int64_t inserted = 0;
    int64_t scanned = 0;
};

// Imports every source; a second run inserts nothing new.
Result<ImportCounts> import_user_queries();
// The prompts of every project folder under `projects` ("~/.claude/projects").
Result<ImportCounts> import_claude_transcripts(sql::Connection& conn, const std::filesystem::path& projects);

}  // namespace brek::session_snapshot
