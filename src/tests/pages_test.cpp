#include "pages/pages.h"

#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace brek;

namespace {

class PagesTable : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        auto conn = sql::Connection::open((m_root / "sessions.db").string(), sql::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn);
        m_conn = std::move(*conn);
    }
    void TearDown() override { m_conn.close(); }

    bool index_exists(const std::string& name) {
        auto n = m_conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", name);
        return n && n->has_value();
    }

    brek::testing::TempHome m_home;  // first: outlives the connections below
    fs::path m_root;
    sql::Connection m_conn;
};

}  // namespace

TEST_F(PagesTable, NewTableWithDefaultsAndIndexesRepeatably) {
    for (int run = 0; run < 2; ++run) {
        auto r = pages::create_table(m_conn);
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(session_log::table_column_names(m_conn, "pages"),
              (std::vector<std::string>{"id", "title", "about", "project", "goal_id", "agent", "mac", "kind",
                                        "original_path", "base_dir", "main_file", "refs", "copied", "sha256", "bytes",
                                        "created_at", "shown_at", "shown_count", "tags"}));
    EXPECT_TRUE(index_exists("idx_pages_shown"));
    EXPECT_TRUE(index_exists("idx_pages_original"));

    ASSERT_TRUE(
        m_conn.exec("INSERT INTO pages (title, kind, original_path, base_dir, main_file, created_at, shown_at) "
                    "VALUES ('Plan', 'markdown', '/tmp/p.md', '/tmp', 'p.md', 1, 1)"));
    EXPECT_EQ(**m_conn.query_text("SELECT about || '|' || project || '|' || agent || '|' || mac || '|' || refs || '|' "
                                  "|| copied || '|' || sha256 || '|' || bytes || '|' || shown_count || '|' || tags "
                                  "FROM pages"),
              "||||[]|0||0|1|[]");
    // Required columns stay required.
    EXPECT_FALSE(m_conn.exec("INSERT INTO pages (title, kind) VALUES ('x', 'page')"));
}

TEST_F(PagesTable, OlderTableGainsTagsAndKeepsRows) {
    ASSERT_TRUE(m_conn.exec(
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "about TEXT NOT NULL DEFAULT '', project TEXT NOT NULL DEFAULT '', goal_id INTEGER, "
        "agent TEXT NOT NULL DEFAULT '', mac TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, original_path TEXT NOT "
        "NULL, "
        "base_dir TEXT NOT NULL, main_file TEXT NOT NULL, refs TEXT NOT NULL DEFAULT '[]', "
        "copied INTEGER NOT NULL DEFAULT 0, sha256 TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL DEFAULT 0, "
        "created_at REAL NOT NULL, shown_at REAL NOT NULL, shown_count INTEGER NOT NULL DEFAULT 1);"
        "INSERT INTO pages (title, kind, original_path, base_dir, main_file, created_at, shown_at, shown_count) "
        "VALUES ('Old page', 'page', '/x/a.html', '/x', 'a.html', 1, 2, 4);"));
    auto r = pages::create_table(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(**m_conn.query_text("SELECT title || '|' || shown_count || '|' || tags FROM pages"), "Old page|4|[]");
    EXPECT_TRUE(index_exists("idx_pages_original"));
}
