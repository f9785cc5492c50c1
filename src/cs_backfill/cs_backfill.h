#pragma once
// Old conversations into the central stream, once: every local Claude Code
// transcript and Codex rollout is read and stored as an archived agent session
// (or into the live session that already knows the conversation), in one
// transaction, with the live ingest's parsers and de-duplication keys, so a
// second run adds nothing. A dry run counts without storing.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::cs_backfill {

struct BackfillStats {
    uint64_t claude_files = 0;
    uint64_t claude_sessions = 0;
    uint64_t claude_turns = 0;
    uint64_t claude_events = 0;
    uint64_t codex_files = 0;
    uint64_t codex_sessions = 0;
    uint64_t codex_turns = 0;
    uint64_t codex_events = 0;
    uint64_t skipped = 0;
    bool operator==(const BackfillStats&) const = default;
};

Result<BackfillStats> run(bool dry_run);

// Every file below `folder` whose name passes the test; links to folders are
// not followed, so a link back up cannot make the walk endless.
void find_files(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& name_test,
                std::vector<std::filesystem::path>& out);

Result<int64_t> ensure_session(sql::Connection& conn, const std::string& conversation_id, const std::string& cwd,
                               const std::string& agent_kind, const std::optional<std::string>& title,
                               double created_at);

std::filesystem::path home();

}  // namespace brek::cs_backfill
