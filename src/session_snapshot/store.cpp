#include "session_snapshot/store.h"

#include "session_log/db.h"
#include "session_snapshot/schema.h"
#include "session_snapshot/text.h"

#include <utility>
#include <vector>

namespace brek::session_snapshot {

bool hash_exists(const std::string& machine_id, const std::string& tmux_name, const std::string& hash) {
    auto conn = session_log::shared_ro();
    if (!conn) return false;
    auto found = conn->query_int(
        "SELECT 1 FROM session_snapshots WHERE machine_id = ?1 AND tmux_session_name = ?2 AND content_hash = ?3 "
        "LIMIT 1",
        machine_id, tmux_name, hash);
    return found && found->has_value();
}

Result<int64_t> store_chunk(std::optional<int64_t> tmux_session_id, const std::string& tmux_name,
                            const std::string& machine_id, std::optional<int64_t> project_id,
                            const std::string& content, const std::string& hash) {
    auto rw = BREK_TRY(session_log::shared_rw());
    BREK_TRY_VOID(create_table(*rw));
    BREK_TRY(rw->execute(
        "INSERT INTO session_snapshots (tmux_session_id, tmux_session_name, machine_id, project_id, "
        "content, content_hash, embedding, captured_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        tmux_session_id, tmux_name, machine_id, project_id, content, hash, sql::Null{}, session_log::unix_timestamp()));
    return rw->last_insert_rowid();
}

std::optional<TmuxDbRecord> tmux_db_record(const std::string& tmux_name, const std::string& machine_id) {
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare("SELECT id, project_id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2");
    if (!stmt || !stmt->bind_all(tmux_name, machine_id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return TmuxDbRecord{stmt->int64(0), stmt->int64_opt(1)};
}

Result<CleanupCounts> cleanup_existing() {
    auto rw = BREK_TRY(session_log::shared_rw());
    BREK_TRY_VOID(create_table(*rw));
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        // Imported user queries are kept whole: a short question is still the
        // user's question, and rewriting it would drop its "uq_" key.
        auto stmt = BREK_TRY(rw->prepare("SELECT id, content FROM session_snapshots WHERE kind = 'turn' ORDER BY id"));
        while (BREK_TRY(stmt.step())) rows.emplace_back(stmt.int64(0), stmt.text(1));
    }
    CleanupCounts counts;
    counts.scanned = static_cast<int64_t>(rows.size());
    for (const auto& [id, content] : rows) {
        const std::string d = denoise(content);
        if (d.size() < kSmallestChunk) {
            BREK_TRY(rw->execute("DELETE FROM session_snapshots WHERE id = ?1", id));
            ++counts.deleted;
        } else if (d == content) {
            ++counts.unchanged;
        } else {
            BREK_TRY(rw->execute(
                "UPDATE session_snapshots SET content = ?1, content_hash = ?2, embedding = NULL WHERE id = ?3", d,
                content_hash(d), id));
            ++counts.rewritten;
        }
    }
    counts.deduped = BREK_TRY(
        rw->execute("DELETE FROM session_snapshots WHERE id NOT IN ( SELECT MIN(id) FROM session_snapshots GROUP BY "
                    "machine_id, tmux_session_name, content_hash )"));
    return counts;
}

}  // namespace brek::session_snapshot
