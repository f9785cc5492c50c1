#pragma once
// Stored pane snapshots: the duplicate check, the insert, the registry row a
// capture belongs to, and the clean-up of rows stored by older rules.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brek::session_snapshot {

// Chunks shorter than this many bytes of denoised text are not worth keeping.
inline constexpr size_t kSmallestChunk = 200;

// True when (machine, session, hash) is stored already; every failure answers false,
// so a broken read leads to an insert attempt rather than a lost chunk.
bool hash_exists(const std::string& machine_id, const std::string& tmux_name, const std::string& hash);

// Inserts one "turn" row stamped now; the new row id.
Result<int64_t> store_chunk(std::optional<int64_t> tmux_session_id, const std::string& tmux_name,
                            const std::string& machine_id, std::optional<int64_t> project_id,
                            const std::string& content, const std::string& hash);

struct TmuxDbRecord {
    int64_t id = 0;
    std::optional<int64_t> project_id;
};
// The registry row of a tmux session on a machine, or nothing (also on any failure).
std::optional<TmuxDbRecord> tmux_db_record(const std::string& tmux_name, const std::string& machine_id);

struct CleanupCounts {
    int64_t scanned = 0;
    int64_t deleted = 0;
    int64_t rewritten = 0;
    int64_t unchanged = 0;
    int64_t deduped = 0;
};
// Denoises every stored row again (short ones go, changed ones are rewritten
// without their embedding) and keeps only the first row of each stored text.
Result<CleanupCounts> cleanup_existing();

}  // namespace brek::session_snapshot
