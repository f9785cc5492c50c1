#include "session_snapshot/schema.h"

#include <array>
#include <string_view>

namespace brek::session_snapshot {
namespace {

constexpr std::array<std::string_view, 4> kCreate = {
    "CREATE TABLE IF NOT EXISTS session_snapshots ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "tmux_session_id INTEGER REFERENCES tmux_sessions(id), tmux_session_name TEXT NOT NULL, "
    "machine_id TEXT NOT NULL DEFAULT 'local', project_id INTEGER REFERENCES projects(id), content TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, embedding BLOB, captured_at REAL NOT NULL )",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_tmux ON session_snapshots(tmux_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_time ON session_snapshots(captured_at)",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_hash ON session_snapshots(content_hash)",
};

// Tables made by earlier versions lack these; on current ones the statements
// fail because the column exists, which is expected.
constexpr std::array<std::string_view, 2> kAddedColumns = {
    "ALTER TABLE session_snapshots ADD COLUMN machine_id TEXT NOT NULL DEFAULT 'local'",
    "ALTER TABLE session_snapshots ADD COLUMN kind TEXT NOT NULL DEFAULT 'turn'",
};

}  // namespace

Result<void> create_table(sql::Connection& conn) {
    for (auto statement : kCreate) BREK_TRY_VOID(conn.exec(statement));
    for (auto statement : kAddedColumns) (void)conn.exec(statement);
    return {};
}

}  // namespace brek::session_snapshot
