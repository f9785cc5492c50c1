#include "central_stream/schema.h"

#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace fs = std::filesystem;
using namespace brek;

namespace {

class CentralStreamSchema : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        ::unsetenv("BREK_MEMORY_LAYERS");
        central_stream::set_schema_hooks({});
        auto conn = sql::Connection::open((m_root / "sessions.db").string(), sql::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn);
        m_conn = std::move(*conn);
    }
    void TearDown() override {
        central_stream::set_schema_hooks({});
        m_conn.close();
    }

    std::vector<std::string> columns(const std::string& table) {
        return session_log::table_column_names(m_conn, table);
    }
    bool index_exists(const std::string& name) {
        auto n = m_conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", name);
        return n && n->has_value();
    }
    std::string schema_dump() {
        auto stmt = m_conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
        std::string out;
        while (*stmt->step()) out += stmt->text(0) + " " + stmt->text(1) + ": " + stmt->text(2) + "\n";
        return out;
    }

    brek::testing::TempHome m_home;  // first: outlives the connections below
    fs::path m_root;
    sql::Connection m_conn;
};

using Strings = std::vector<std::string>;

const std::map<std::string, Strings>& expected_tables() {
    static const std::map<std::string, Strings> tables = {
        {"cs_machines",
         {"id", "label", "kind", "host", "ssh_user", "port", "identity_file", "home_path", "transports", "created_at",
          "updated_at"}},
        {"cs_projects", {"id", "legacy_project_id", "machine_id", "path", "name", "created_at", "updated_at"}},
        {"cs_agent_sessions",
         {"id", "legacy_session_id", "machine_id", "project_id", "tmux_name", "tmux_native_id", "pane_id", "window_id",
          "display_name", "role", "agent_kind", "agent_uuid", "status", "created_at", "last_seen_at"}},
        {"cs_turns", {"id", "session_id", "seq", "role", "source", "content", "char_count", "started_at", "ended_at"}},
        {"cs_turn_embeddings", {"turn_id", "model", "dim", "embedding"}},
        {"cs_events", {"id", "session_id", "kind", "source", "peer_session_id", "payload", "ts", "dedup_key"}},
        {"cs_stream_raw", {"id", "session_id", "seq", "bytes", "byte_count", "ts"}},
        {"cs_inbox",
         {"id", "from_session_id", "to_session_id", "kind", "topic", "body", "reply_to", "status", "created_at",
          "delivered_at", "read_at"}},
        {"cs_project_assignments", {"project_id", "session_id", "role"}},
        {"cs_session_nudges", {"session_id", "nudge_id", "fired_at"}},
        {"cs_house_rules",
         {"id", "legacy_rule_id", "triggers", "rule_text", "enabled", "project_id", "project_name", "created_at",
          "examples", "scope", "scope_target", "updated_at", "source"}},
        {"cs_project_memory",
         {"id", "project_id", "category", "title", "body", "embedding", "created_at", "updated_at"}},
        {"cs_journal",
         {"id", "project_id", "author", "headline", "body", "tag", "links", "created_at", "fields", "goal_ids",
          "session_id", "supersedes", "commits"}},
        {"cs_manager_watch",
         {"session_id", "manager_session_id", "assigned_by_session_id", "created_at", "last_event", "last_event_at"}},
    };
    return tables;
}

}  // namespace

TEST_F(CentralStreamSchema, NewFileGetsEveryTableColumnIndexAndTheLocalMachine) {
    auto r = central_stream::create_tables(m_conn);
    ASSERT_TRUE(r) << r.error().message;

    auto count = m_conn.query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'cs\\_%' "
        "ESCAPE '\\'");
    EXPECT_EQ(**count, static_cast<int64_t>(expected_tables().size()));
    for (const auto& [table, cols] : expected_tables()) EXPECT_EQ(columns(table), cols) << table;

    for (const char* index :
         {"idx_cs_projects_machine_path", "idx_cs_projects_legacy", "idx_cs_sessions_legacy", "idx_cs_sessions_machine",
          "idx_cs_sessions_project", "idx_cs_sessions_pane", "idx_cs_turns_seq", "idx_cs_turns_started",
          "idx_cs_events_session_ts", "idx_cs_events_kind", "idx_cs_events_dedup", "idx_cs_stream_raw_session",
          "idx_cs_inbox_to_status", "idx_cs_house_rules_legacy", "idx_cs_project_memory_key",
          "idx_cs_project_memory_project", "idx_cs_journal_project", "cs_journal_supersedes"})
        EXPECT_TRUE(index_exists(index)) << index;

    auto stmt = m_conn.prepare("SELECT id, label, kind, created_at > 0 FROM cs_machines");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0), "local");
    EXPECT_EQ(stmt->text(1), "This Mac");
    EXPECT_EQ(stmt->text(2), "local");
    EXPECT_EQ(stmt->int64(3), 1);
    EXPECT_FALSE(*stmt->step());
    stmt = {};

    const auto before = schema_dump();
    r = central_stream::create_tables(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(schema_dump(), before);
    EXPECT_EQ(**m_conn.query_int("SELECT COUNT(*) FROM cs_machines"), 1);
}

TEST_F(CentralStreamSchema, OldFilesGainLaterColumnsAndKeepTheirRows) {
    // Layouts of earlier versions: no legacy ids, no dedup key, house rules and
    // journal without their added columns.
    ASSERT_TRUE(m_conn.exec(
        "CREATE TABLE cs_machines (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL, host TEXT, "
        "ssh_user TEXT, port INTEGER, identity_file TEXT, home_path TEXT, transports TEXT, "
        "created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);"
        "INSERT INTO cs_machines (id, label, kind) VALUES ('local', 'Studio desk', 'local');"
        "CREATE TABLE cs_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_id TEXT NOT NULL, path TEXT NOT NULL, "
        "name TEXT, created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);"
        "INSERT INTO cs_projects (machine_id, path, name) VALUES ('local', '/src/a', 'a');"
        "CREATE TABLE cs_agent_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_id TEXT NOT NULL, "
        "project_id INTEGER, tmux_name TEXT NOT NULL, tmux_native_id TEXT, pane_id TEXT, window_id TEXT, "
        "display_name TEXT, role TEXT NOT NULL DEFAULT 'engineer', agent_kind TEXT, agent_uuid TEXT, "
        "status TEXT NOT NULL DEFAULT 'active', created_at REAL NOT NULL DEFAULT 0, last_seen_at REAL);"
        "INSERT INTO cs_agent_sessions (machine_id, project_id, tmux_name) VALUES ('local', 1, 'brek-1');"
        "CREATE TABLE cs_events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, kind TEXT NOT "
        "NULL, "
        "source TEXT, peer_session_id INTEGER, payload TEXT, ts REAL NOT NULL);"
        "INSERT INTO cs_events (session_id, kind, ts) VALUES (1, 'tool_use', 1.5);"
        "CREATE TABLE cs_house_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, legacy_rule_id INTEGER, "
        "triggers TEXT NOT NULL DEFAULT '', rule_text TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
        "project_id INTEGER, project_name TEXT, created_at REAL NOT NULL DEFAULT 0);"
        "INSERT INTO cs_house_rules (rule_text) VALUES ('Answer in English.');"
        "CREATE TABLE cs_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, author TEXT, "
        "headline TEXT NOT NULL, body TEXT, tag TEXT, links TEXT, created_at REAL NOT NULL DEFAULT 0);"
        "INSERT INTO cs_journal (project_id, headline) VALUES (1, 'Shipped');"));

    auto r = central_stream::create_tables(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& [table, cols] : expected_tables()) {
        auto have = columns(table);
        std::sort(have.begin(), have.end());
        auto want = cols;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(have, want) << table;
    }
    EXPECT_TRUE(index_exists("idx_cs_sessions_legacy"));
    EXPECT_TRUE(index_exists("idx_cs_projects_legacy"));
    EXPECT_TRUE(index_exists("idx_cs_events_dedup"));
    EXPECT_TRUE(index_exists("cs_journal_supersedes"));

    EXPECT_EQ(**m_conn.query_text("SELECT label FROM cs_machines WHERE id = 'local'"), "Studio desk");
    EXPECT_EQ(**m_conn.query_text("SELECT name FROM cs_projects WHERE id = 1"), "a");
    EXPECT_EQ(**m_conn.query_text("SELECT tmux_name FROM cs_agent_sessions WHERE id = 1"), "brek-1");
    EXPECT_EQ(**m_conn.query_text("SELECT kind FROM cs_events WHERE id = 1"), "tool_use");
    EXPECT_EQ(**m_conn.query_text("SELECT rule_text || '|' || source FROM cs_house_rules WHERE id = 1"),
              "Answer in English.|user");
    EXPECT_EQ(**m_conn.query_text("SELECT headline FROM cs_journal WHERE id = 1"), "Shipped");
}

TEST_F(CentralStreamSchema, UniqueIndexesAllowNullsAndRefuseDuplicates) {
    ASSERT_TRUE(central_stream::create_tables(m_conn));
    ASSERT_TRUE(m_conn.exec("INSERT INTO cs_machines (id, label, kind) VALUES ('studio', 'studio', 'ssh')"));
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        bool second_accepted;
    };
    const Case cases[] = {
        {"projects without legacy id", "INSERT INTO cs_projects (machine_id, path) VALUES ('local', '/a')",
         "INSERT INTO cs_projects (machine_id, path) VALUES ('local', '/b')", true},
        {"projects with one legacy id",
         "INSERT INTO cs_projects (legacy_project_id, machine_id, path) VALUES (7, 'local', '/c')",
         "INSERT INTO cs_projects (legacy_project_id, machine_id, path) VALUES (7, 'local', '/d')", false},
        {"one folder twice on a machine", "INSERT INTO cs_projects (machine_id, path) VALUES ('local', '/e')",
         "INSERT INTO cs_projects (machine_id, path) VALUES ('local', '/e')", false},
        {"one pane id on two machines",
         "INSERT INTO cs_agent_sessions (machine_id, tmux_name, pane_id) VALUES ('local', 's1', '%1')",
         "INSERT INTO cs_agent_sessions (machine_id, tmux_name, pane_id) VALUES ('studio', 's2', '%1')", true},
        {"one pane on one machine",
         "INSERT INTO cs_agent_sessions (machine_id, tmux_name, pane_id) VALUES ('local', 's3', '%2')",
         "INSERT INTO cs_agent_sessions (machine_id, tmux_name, pane_id) VALUES ('local', 's4', '%2')", false},
        {"sessions without pane", "INSERT INTO cs_agent_sessions (machine_id, tmux_name) VALUES ('local', 's5')",
         "INSERT INTO cs_agent_sessions (machine_id, tmux_name) VALUES ('local', 's6')", true},
        {"events without dedup key", "INSERT INTO cs_events (session_id, kind, ts) VALUES (1, 'x', 1)",
         "INSERT INTO cs_events (session_id, kind, ts) VALUES (1, 'x', 1)", true},
        {"events with one dedup key", "INSERT INTO cs_events (session_id, kind, ts, dedup_key) VALUES (1, 'x', 1, 'k')",
         "INSERT INTO cs_events (session_id, kind, ts, dedup_key) VALUES (1, 'y', 2, 'k')", false},
        {"one turn number twice in a session",
         "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (1, 0, 'human', 'hi', 1)",
         "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (1, 0, 'agent', 'yo', 2)", false},
        {"one memory title twice",
         "INSERT INTO cs_project_memory (project_id, category, title, body) VALUES (1, 'fact', 't', 'a')",
         "INSERT INTO cs_project_memory (project_id, category, title, body) VALUES (1, 'fact', 't', 'b')", false},
        {"one role twice in a project",
         "INSERT INTO cs_project_assignments (project_id, session_id, role) VALUES (1, 1, 'manager')",
         "INSERT INTO cs_project_assignments (project_id, session_id, role) VALUES (1, 4, 'manager')", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = m_conn.exec(c.first);
        ASSERT_TRUE(first) << first.error().message;
        auto second = m_conn.exec(c.second);
        EXPECT_EQ(static_cast<bool>(second), c.second_accepted);
        if (!second) {
            EXPECT_NE(second.error().message.find("UNIQUE"), std::string::npos) << second.error().message;
        }
    }
}

namespace {
std::vector<std::string> s_hook_calls;

Result<void> goals_ok(sql::Connection& conn) {
    s_hook_calls.push_back(conn.table_exists("cs_manager_watch") ? "goals after watch" : "goals");
    return conn.exec("CREATE TABLE IF NOT EXISTS cs_goals (id INTEGER PRIMARY KEY, project_id INTEGER)");
}
Result<void> goals_fail(sql::Connection&) {
    s_hook_calls.push_back("goals");
    return fail("cs_goals: disk full");
}
void topics(sql::Connection& conn) {
    s_hook_calls.push_back(conn.table_exists("cs_manager_watch") ? "topics after watch" : "topics");
    (void)conn.exec("ALTER TABLE cs_no_such_table ADD COLUMN topic TEXT");  // fails; must not count
}
}  // namespace

TEST_F(CentralStreamSchema, NeighbouringStepsRunInPlaceAndOnlyGoalsCanFail) {
    s_hook_calls.clear();
    central_stream::set_schema_hooks({goals_ok, topics});
    auto r = central_stream::create_tables(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s_hook_calls, (Strings{"goals", "topics after watch"}));
    EXPECT_TRUE(m_conn.table_exists("cs_goals"));

    // A goals failure ends the step before the watch table and the seed row.
    sql::Connection fresh = std::move(*sql::Connection::open_memory());
    s_hook_calls.clear();
    central_stream::set_schema_hooks({goals_fail, topics});
    r = central_stream::create_tables(fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cs_goals: disk full");
    EXPECT_EQ(s_hook_calls, (Strings{"goals"}));
    EXPECT_FALSE(fresh.table_exists("cs_manager_watch"));
    EXPECT_EQ(**fresh.query_int("SELECT COUNT(*) FROM cs_machines"), 0);
}

TEST_F(CentralStreamSchema, LayeredMemoryColumnsFollowTheSwitch) {
    ASSERT_TRUE(central_stream::create_tables(m_conn));
    auto cols = columns("cs_project_memory");
    EXPECT_EQ(std::find(cols.begin(), cols.end(), "slot_key"), cols.end());

    ::setenv("BREK_MEMORY_LAYERS", "1", 1);
    ASSERT_TRUE(central_stream::create_tables(m_conn));
    cols = columns("cs_project_memory");
    EXPECT_NE(std::find(cols.begin(), cols.end(), "slot_key"), cols.end());
    EXPECT_TRUE(index_exists("idx_cs_project_memory_slot"));
    EXPECT_TRUE(m_conn.table_exists("memory_links"));
}

TEST_F(CentralStreamSchema, FailedCreationReportsTheErrorAndIsRepairedNextTime) {
    // An object squatting on a table name makes its creation fail; tables before
    // it stay, and a later run completes once it is gone.
    ASSERT_TRUE(m_conn.exec("CREATE VIEW cs_turns AS SELECT 1 AS x"));
    auto r = central_stream::create_tables(m_conn);
    ASSERT_FALSE(r);
    EXPECT_TRUE(m_conn.table_exists("cs_agent_sessions"));
    EXPECT_FALSE(m_conn.table_exists("cs_events"));

    ASSERT_TRUE(m_conn.exec("DROP VIEW cs_turns"));
    r = central_stream::create_tables(m_conn);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& [table, cols] : expected_tables()) EXPECT_EQ(columns(table), cols) << table;
}

TEST_F(CentralStreamSchema, RegistryOpeningBuildsTheCentralStream) {
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn) << conn.error().message;
    for (const auto& [table, cols] : expected_tables()) EXPECT_TRUE(conn->table_exists(table)) << table;
    EXPECT_EQ(**conn->query_text("SELECT label FROM cs_machines WHERE id = 'local'"), "This Mac");
}
