#include "pages/pages.h"

namespace brek::pages {

Result<void> create_table(sql::Connection& conn) {
    BREK_TRY_VOID(
        conn.exec("CREATE TABLE IF NOT EXISTS pages ("
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "title TEXT NOT NULL, "
                  "about TEXT NOT NULL DEFAULT '', "
                  "project TEXT NOT NULL DEFAULT '', "
                  "goal_id INTEGER, "
                  "agent TEXT NOT NULL DEFAULT '', "
                  "mac TEXT NOT NULL DEFAULT '', "
                  "kind TEXT NOT NULL, "
                  "original_path TEXT NOT NULL, "
                  "base_dir TEXT NOT NULL, "
                  "main_file TEXT NOT NULL, "
                  "refs TEXT NOT NULL DEFAULT '[]', "
                  "copied INTEGER NOT NULL DEFAULT 0, "
                  "sha256 TEXT NOT NULL DEFAULT '', "
                  "bytes INTEGER NOT NULL DEFAULT 0, "
                  "created_at REAL NOT NULL, "
                  "shown_at REAL NOT NULL, "
                  "shown_count INTEGER NOT NULL DEFAULT 1, "
                  "tags TEXT NOT NULL DEFAULT '[]')"));
    // Tables made before tags existed; on newer ones the column is there already.
    (void)conn.exec("ALTER TABLE pages ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'");
    return conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_pages_shown ON pages(shown_at);"
        "CREATE INDEX IF NOT EXISTS idx_pages_original ON pages(original_path, sha256);");
}

}  // namespace brek::pages
