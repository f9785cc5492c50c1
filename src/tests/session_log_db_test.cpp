#include "session_log/db.h"
#include "session_log/schema.h"

#include "base/log.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace sl = brek::session_log;
using brek::sql::Connection;

namespace {

std::set<std::string> schema_objects(Connection& conn) {
    std::set<std::string> names;
    auto stmt = conn.prepare("SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_master");
    while (*stmt->step()) names.insert(stmt->text(0));
    return names;
}

bool has_object(Connection& conn, const std::string& type, const std::string& name) {
    auto n = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2", type, name);
    return n && n->value_or(0) == 1;
}

Connection open_raw() {
    auto path = sl::db_path();
    EXPECT_TRUE(path);
    auto conn = Connection::open(path->string(), brek::sql::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
}

}  // namespace

TEST(SessionsDb, NewFileGetsTheWholeLayoutInAPrivateFolder) {
    brek::testing::TempHome home;
    auto conn = sl::open_db();
    ASSERT_TRUE(conn) << conn.error().message;

    for (const char* table : {"sessions", "projects", "tmux_sessions", "session_id_aliases", "session_nudges", "house_rules",
                              "operator_conversations", "operator_tasks", "dashboard_widgets", "scheduled_activities",
                              "operator_memory", "conversation_events", "chat_messages", "project_memory", "app_runs",
                              "manager_address"})
        EXPECT_TRUE(has_object(*conn, "table", table)) << table;
    for (const char* index : {"idx_tmux_machine_pane", "idx_tmux_native_generation", "idx_sessions_owner_pid_open",
                              "idx_op_conv_channel", "idx_chat_messages_routed", "idx_project_memory_key"})
        EXPECT_TRUE(has_object(*conn, "index", index)) << index;
    EXPECT_TRUE(has_object(*conn, "trigger", "manager_address_on_role"));
    EXPECT_TRUE(has_object(*conn, "trigger", "manager_address_on_insert"));

    auto cols = sl::table_column_names(*conn, "sessions");
    EXPECT_NE(std::find(cols.begin(), cols.end(), "owner_pid"), cols.end());
    ASSERT_TRUE(conn->execute("INSERT INTO tmux_sessions(tmux_name, machine_id, created_at) VALUES ('a', 'local', 1)"));
    EXPECT_EQ(conn->query_text("SELECT role FROM tmux_sessions")->value_or(""), "engineer");
    EXPECT_EQ(conn->query_text("PRAGMA journal_mode")->value_or(""), "wal");

    struct stat st {};
    ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // sessions.db holds every agent's messages
}

TEST(SessionsDb, SecondRunChangesNothingAndTwoConnectionsMayBuildAtOnce) {
    brek::testing::TempHome home;
    // Two connections race through create_schema on a fresh file.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (sl::open_db()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);

    auto conn = sl::open_db();
    ASSERT_TRUE(conn);
    const auto before = schema_objects(*conn);
    ASSERT_TRUE(sl::create_schema(*conn));
    EXPECT_EQ(schema_objects(*conn), before);
}

TEST(SessionsDb, OldLayoutIsMigratedWithoutLoss) {
    brek::testing::TempHome home;
    {
        auto raw = open_raw();
        ASSERT_TRUE(raw.exec(
            "CREATE TABLE tmux_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, tmux_name TEXT NOT NULL, "
            "machine_id TEXT NOT NULL, project_id INTEGER, created_at REAL NOT NULL, last_seen_at REAL, "
            "status TEXT NOT NULL DEFAULT 'active', role TEXT NOT NULL DEFAULT 'engineer', pane_id TEXT, window_id TEXT);"
            "INSERT INTO tmux_sessions(tmux_name, machine_id, created_at, status, role, pane_id) VALUES "
            "('old-mgr', 'local', 1, 'active', 'system_manager', '%1'),"
            "('gone-a', 'local', 2, 'closed', 'engineer', '%7'),"
            "('gone-b', 'local', 3, 'closed', 'engineer', '%7');"
            "CREATE TABLE app_runs (pid INTEGER NOT NULL, started_at REAL);"
            "INSERT INTO app_runs VALUES (42, 1);"
            "CREATE TABLE commands (x); CREATE TABLE activity_log (y);"));
    }
    auto first = sl::open_db();
    ASSERT_TRUE(first) << first.error().message;
    // Old rows survive with their new columns; the retired role reads engineer.
    EXPECT_EQ(first->query_int("SELECT COUNT(*) FROM tmux_sessions")->value_or(0), 3);
    EXPECT_EQ(first->query_text("SELECT role FROM tmux_sessions WHERE tmux_name = 'old-mgr'")->value_or(""), "engineer");
    EXPECT_TRUE(first->execute("UPDATE tmux_sessions SET agent_kind = 'claude' WHERE id = 1"));
    // The app_runs of the old layout is rebuilt empty; legacy tables are gone.
    auto runs = sl::table_column_names(*first, "app_runs");
    EXPECT_EQ(runs.front(), "id");
    EXPECT_EQ(first->query_int("SELECT COUNT(*) FROM app_runs")->value_or(-1), 0);
    EXPECT_FALSE(has_object(*first, "table", "commands"));
    EXPECT_FALSE(has_object(*first, "table", "activity_log"));
    // Closed rows sharing a pane block the unique pane index this time, but lose their panes.
    EXPECT_FALSE(has_object(*first, "index", "idx_tmux_machine_pane"));
    EXPECT_EQ(first->query_int("SELECT COUNT(*) FROM tmux_sessions WHERE pane_id IS NOT NULL")->value_or(-1), 1);
    first->close();

    auto second = sl::open_db();
    ASSERT_TRUE(second);
    EXPECT_TRUE(has_object(*second, "index", "idx_tmux_machine_pane"));
}

TEST(SessionsDb, AppRunsWithIdColumnKeepsItsRows) {
    brek::testing::TempHome home;
    {
        auto raw = open_raw();
        ASSERT_TRUE(raw.exec(
            "CREATE TABLE app_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, started_at REAL NOT NULL, "
            "last_seen REAL NOT NULL, lock_path TEXT); INSERT INTO app_runs(pid, started_at, last_seen) VALUES (7, 1, 2);"));
    }
    auto conn = sl::open_db();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_int("SELECT pid FROM app_runs")->value_or(0), 7);
}

TEST(SessionsDb, ManagersCarryTheirProjectsName) {
    brek::testing::TempHome home;
    auto conn = sl::open_db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "INSERT INTO projects(id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'local', 'atlas', '/src/atlas', 0, 0),"
        "(2, 'local', 'manager', '/home/u/.local/share/BrekTerminal/manager/', 0, 0);"
        "INSERT INTO tmux_sessions(id, tmux_name, machine_id, project_id, created_at, role, display_name, name_source) VALUES "
        "(10, 'm', 'local', 1, 0, 'manager', NULL, NULL),"
        "(11, 'e', 'local', 1, 0, 'engineer', 'atlas', 'project'),"
        "(12, 'top', 'local', 2, 0, 'manager', 'manager', 'project'),"
        "(13, 'ok', 'local', 1, 0, 'pm', 'atlas', 'project');"));
    auto changed = sl::sync_manager_names(*conn);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, (std::vector<int64_t>{10, 11, 12}));
    EXPECT_EQ(conn->query_text("SELECT display_name FROM tmux_sessions WHERE id = 10")->value_or(""), "atlas");
    EXPECT_FALSE(conn->query_text("SELECT display_name FROM tmux_sessions WHERE id = 11")->has_value());
    EXPECT_FALSE(conn->query_text("SELECT name_source FROM tmux_sessions WHERE id = 12")->has_value());
    // The project's first Manager became its address.
    EXPECT_EQ(conn->query_int("SELECT address FROM manager_address WHERE project_id = 1")->value_or(0), 10);
}

// A link where the data folder or sessions.db should be could send every
// agent's messages elsewhere (and have the folder's target made 0700): both
// are refused by name, and nothing is written through them.
TEST(SessionsDb, LinksAtTheDataFolderOrTheFileAreRefused) {
    brek::testing::TempHome home;
    const auto target = home.root() / "target";
    std::filesystem::create_directories(target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    std::filesystem::create_directory_symlink(target, home.data_dir());
    const std::string refused = "data folder " + home.data_dir().string() + " is a link; refusing it";
    auto path = sl::db_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, refused);
    auto opened_through_link = sl::open_db();
    ASSERT_FALSE(opened_through_link);
    EXPECT_EQ(opened_through_link.error().message, refused);
    auto shared = sl::shared_rw();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message, refused);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
    EXPECT_TRUE(std::filesystem::is_empty(target));

    std::filesystem::remove(home.data_dir());
    std::filesystem::create_directories(home.data_dir());
    { std::ofstream(target / "elsewhere.db").put('x'); }
    std::filesystem::create_symlink(target / "elsewhere.db", home.data_dir() / "sessions.db");
    auto opened = sl::open_db();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              (home.data_dir() / "sessions.db").string() + " is a link; refusing it");
    EXPECT_FALSE(sl::shared_ro());
    EXPECT_EQ(std::filesystem::file_size(target / "elsewhere.db"), 1u);
}

TEST(SessionsDb, ReadOnlyAndSizeFailBeforeTheFileExists) {
    brek::testing::TempHome home;
    EXPECT_FALSE(sl::shared_ro());
    EXPECT_FALSE(sl::db_size());
    ASSERT_TRUE(sl::open_db());
    EXPECT_TRUE(sl::shared_ro());
    auto size = sl::db_size();
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);
}

TEST(SharedRw, ConcurrentFirstCallsKeepOneConnection) {
    brek::testing::TempHome home;
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<sqlite3*> seen;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto guard = sl::shared_rw();
            ASSERT_TRUE(guard) << guard.error().message;
            std::lock_guard lock(m);
            seen.insert((*guard)->raw());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 1u);
}

TEST(SharedRw, FollowsTheDataFolderAndComesBackToTheFirst) {
    auto count_in = [](const brek::testing::TempHome& home) {
        auto conn = Connection::open((home.data_dir() / "sessions.db").string(), brek::sql::OpenMode::ReadOnly);
        EXPECT_TRUE(conn) << conn.error().message;
        return conn ? conn->query_int("SELECT COUNT(*) FROM projects")->value_or(-1) : -1;
    };
    auto add_project = [](const char* name) {
        auto g = sl::shared_rw();
        ASSERT_TRUE(g) << g.error().message;
        ASSERT_TRUE((*g)->execute(
            "INSERT INTO projects (machine_id, project_name, created_at, updated_at) VALUES ('local', ?1, 0, 0)",
            std::string(name)));
    };
    brek::testing::TempHome first;
    add_project("one");
    {
        brek::testing::TempHome second;  // another HOME and XDG_DATA_HOME until the block ends
        add_project("two");
        add_project("three");
        EXPECT_EQ(count_in(second), 2);
    }
    add_project("four");
    EXPECT_EQ(count_in(first), 2);
}

TEST(SharedRw, ReentranceIsReportedInMilliseconds) {
    brek::testing::TempHome home;
    auto outer = sl::shared_rw();
    ASSERT_TRUE(outer);
    const auto start = std::chrono::steady_clock::now();
    auto inner = sl::shared_rw();
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message, "internal error: the shared database connection was asked for twice on one thread");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(SharedRw, AReleasedLockIsTakenAgainWithoutAReentranceError) {
    brek::testing::TempHome home;
    for (int i = 0; i < 50; ++i) {
        auto g = sl::shared_rw();
        ASSERT_TRUE(g) << g.error().message;
    }
    // Another thread holds it briefly: this thread waits rather than being called re-entrant.
    std::atomic<bool> held{false};
    std::thread other([&] {
        auto g = sl::shared_rw();
        held = true;
        std::this_thread::sleep_for(200ms);
    });
    while (!held) std::this_thread::yield();
    auto mine = sl::shared_rw();
    other.join();
    EXPECT_TRUE(mine) << mine.error().message;
}

TEST(SharedRw, WaiterWarnsOnceAtFiveSecondsAndGivesUpAtTwenty) {
    brek::testing::TempHome home;
    std::atomic<int> warnings{0};
    brek::log::set_observer([&](brek::log::Level level, std::string_view, std::string_view msg) {
        if (level == brek::log::Level::Warn && msg.starts_with("shared_rw: waited 5 s")) ++warnings;
    });
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        auto g = sl::shared_rw();
        held = true;
        while (!release) std::this_thread::sleep_for(10ms);
    });
    while (!held) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    auto r = sl::shared_rw();
    const auto waited = std::chrono::steady_clock::now() - start;
    release = true;
    holder.join();
    brek::log::set_observer({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("the shared database connection is busy (held for over 20000 ms"))
        << r.error().message;
    EXPECT_GE(waited, 20s);
    EXPECT_EQ(warnings.load(), 1);
}

TEST(Checkpoint, ModeTurnsToTruncateJustPastSixteenMiB) {
    EXPECT_STREQ(sl::checkpoint_mode_for(std::nullopt), "PASSIVE");
    EXPECT_STREQ(sl::checkpoint_mode_for(16777216), "PASSIVE");
    EXPECT_STREQ(sl::checkpoint_mode_for(16777217), "TRUNCATE");
}

TEST(Checkpoint, LargeLogIsTruncated) {
    brek::testing::TempHome home;
    auto conn = sl::open_db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE filler (b BLOB)"));
    auto insert = conn->prepare("INSERT INTO filler VALUES (zeroblob(1048576))");
    ASSERT_TRUE(insert);
    for (int i = 0; i < 18; ++i) {
        ASSERT_TRUE(insert->run());
        insert->reset();
    }
    auto wal = sl::db_path()->string() + "-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 16777216u);
    auto r = sl::checkpoint_wal();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->busy, 0);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST(TextLossy, ReadsEveryStorageClassAsText) {
    auto conn = Connection::open_memory();
    ASSERT_TRUE(conn);
    struct Case {
        const char* expr;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"NULL", std::nullopt},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"'héllo'", "héllo"},
        {"x'61ff62'", "a\xEF\xBF\xBD" "b"},
        {"CAST(x'e282' AS TEXT)", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto stmt = conn->prepare(std::string("SELECT ") + c.expr);
        ASSERT_TRUE(stmt && *stmt->step()) << c.expr;
        auto lossy = sl::text_lossy(*stmt, 0);
        ASSERT_TRUE(lossy) << c.expr;
        EXPECT_EQ(*lossy, c.want.value_or("")) << c.expr;
        auto opt = sl::text_lossy_opt(*stmt, 0);
        ASSERT_TRUE(opt);
        EXPECT_EQ(*opt, c.want) << c.expr;
    }
    auto stmt = conn->prepare("SELECT 1");
    ASSERT_TRUE(*stmt->step());
    EXPECT_FALSE(sl::text_lossy(*stmt, 1));
}

namespace {

int64_t project_count(Connection& conn) { return conn.query_int("SELECT COUNT(*) FROM projects")->value_or(-1); }

void add_project(const std::string& name) {
    auto g = sl::shared_rw();
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_TRUE((*g)->execute(
        "INSERT INTO projects (machine_id, project_name, created_at, updated_at) VALUES ('local', ?1, 0, 0)", name));
}

// Whether this is the connection a mark was left on (a temporary table lives
// and dies with its connection).
bool marked(Connection& conn) { return conn.query_int("SELECT COUNT(*) FROM temp.mark").has_value(); }

}  // namespace

TEST(SharedRo, EachThreadKeepsOneConnectionAndEveryCallSeesTheLatestCommit) {
    brek::testing::TempHome home;
    ASSERT_TRUE(sl::open_db());
    {
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        ASSERT_TRUE(ro->exec("CREATE TEMP TABLE mark (x)"));
        EXPECT_EQ(project_count(*ro), 0);
    }
    add_project("one");
    {
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        EXPECT_TRUE(marked(*ro));  // the same connection, lent again
        EXPECT_EQ(project_count(*ro), 1);
        // A nested operation on the same thread gets a connection of its own.
        auto nested = sl::shared_ro();
        ASSERT_TRUE(nested);
        EXPECT_FALSE(marked(*nested));
    }
    std::thread([] {
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        EXPECT_FALSE(marked(*ro));
        EXPECT_EQ(project_count(*ro), 1);
    }).join();
    // A statement still part-way through keeps its snapshot to itself: the
    // connection holding it is not lent again.
    std::optional<brek::sql::Statement> reading;
    {
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        reading.emplace(std::move(*ro->prepare("SELECT project_name FROM projects")));
        ASSERT_TRUE(*reading->step());
    }
    add_project("two");
    {
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        EXPECT_EQ(project_count(*ro), 2);
    }
    reading.reset();
    // Another data folder, another file.
    {
        brek::testing::TempHome other;
        ASSERT_TRUE(sl::open_db());
        auto ro = sl::shared_ro();
        ASSERT_TRUE(ro);
        EXPECT_EQ(project_count(*ro), 0);
    }
    sl::forget_read_connections();
    auto ro = sl::shared_ro();
    ASSERT_TRUE(ro);
    EXPECT_FALSE(marked(*ro));
    EXPECT_EQ(project_count(*ro), 2);
}

TEST(SqliteStatements, KeptStatementsComeBackResetAndOutliveTheirConnection) {
    auto conn = Connection::open_memory();
    ASSERT_TRUE(conn);
    conn->keep_statements(2);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
    const std::string text = "SELECT COUNT(*) FROM t WHERE x >= ?1";
    sqlite3_stmt* first = nullptr;
    {
        auto stmt = conn->prepare(text);
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, 2));
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->int64(0), 2);
        first = stmt->raw();
    }
    auto again = conn->prepare(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->raw(), first);
    ASSERT_TRUE(*again->step());  // bindings were cleared: NULL matches nothing
    EXPECT_EQ(again->int64(0), 0);
    // Two of one text at once are two statements.
    auto other = conn->prepare(text);
    ASSERT_TRUE(other);
    EXPECT_NE(other->raw(), first);
    EXPECT_TRUE(conn->query_int("SELECT COUNT(*) FROM t"));
    conn->close();
    // Finalised after their connection closed: nothing goes back to a closed cache.
    again = brek::sql::Statement();
    other = brek::sql::Statement();
}
