#include "session_snapshot/schema.h"

#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace brek;

namespace {

class SnapshotSchema : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        m_path = (m_root / "sessions.db").string();
        auto conn = sql::Connection::open(m_path, sql::OpenMode::ReadWriteCreate);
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
    std::string m_path;
    sql::Connection m_conn;
};

const std::vector<std::string> kColumns = {
    "id",      "tmux_session_id", "tmux_session_name", "machine_id",  "project_id",
    "content", "content_hash",    "embedding",         "captured_at", "kind"};

}  // namespace

TEST_F(SnapshotSchema, NewTableWithIndexesAndDefaultsRepeatably) {
    for (int run = 0; run < 2; ++run) {
        auto r = session_snapshot::create_table(m_conn);
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(session_log::table_column_names(m_conn, "session_snapshots"), kColumns);
    for (const char* index : {"idx_snapshots_tmux", "idx_snapshots_time", "idx_snapshots_hash"})
        EXPECT_TRUE(index_exists(index)) << index;

    ASSERT_TRUE(
        m_conn.exec("INSERT INTO session_snapshots (tmux_session_name, content, content_hash, captured_at) "
                    "VALUES ('brek-1', 'text', 'abc', 1.5)"));
    EXPECT_EQ(**m_conn.query_text("SELECT machine_id || '|' || kind FROM session_snapshots"), "local|turn");
}

TEST_F(SnapshotSchema, OldTableGainsMachineAndKindAndKeepsRows) {
    ASSERT_TRUE(m_conn.exec(
        "CREATE TABLE session_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, tmux_session_id INTEGER, "
        "tmux_session_name TEXT NOT NULL, project_id INTEGER, content TEXT NOT NULL, content_hash TEXT NOT NULL, "
        "embedding BLOB, captured_at REAL NOT NULL);"
        "INSERT INTO session_snapshots (tmux_session_name, content, content_hash, captured_at) "
        "VALUES ('brek-old', 'kept text', 'h1', 2.0);"));
    auto r = session_snapshot::create_table(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    auto cols = session_log::table_column_names(m_conn, "session_snapshots");
    std::sort(cols.begin(), cols.end());
    auto want = kColumns;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cols, want);
    EXPECT_EQ(**m_conn.query_text("SELECT tmux_session_name || '|' || content || '|' || machine_id || '|' || kind "
                                  "FROM session_snapshots"),
              "brek-old|kept text|local|turn");
}

TEST_F(SnapshotSchema, CreationErrorIsReturned) {
    ASSERT_TRUE(m_conn.exec("CREATE TABLE keep (x)"));  // make the file exist
    auto ro = sql::Connection::open(m_path, sql::OpenMode::ReadOnly);
    ASSERT_TRUE(ro);
    auto r = session_snapshot::create_table(*ro);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("readonly"), std::string::npos) << r.error().message;
}
