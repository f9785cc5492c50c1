#include "project_merge/project_merge.h"

#include "project_rows/search.h"

#include "base/log.h"
#include "base/paths.h"
#include "session_log/db.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using namespace brek;
using project_merge::Moved;

namespace {

// A registry file with the whole schema, in a private data folder.
class ProjectMerge : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_home.path();
        auto conn = session_log::open_db();
        ASSERT_TRUE(conn) << conn.error().message;
        m_conn = std::move(*conn);
    }
    void TearDown() override {
        log::set_observer({});
        m_conn.close();
    }

    void exec(const std::string& sql) {
        auto r = m_conn.exec(sql);
        ASSERT_TRUE(r) << r.error().message << "\n" << sql;
    }
    int64_t count(const std::string& sql) { return m_conn.query_int(sql)->value_or(-1); }

    int64_t add_project(const char* machine, std::optional<std::string> path) {
        auto r = m_conn.execute(
            "INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) "
            "VALUES (?1, 'p', ?2, 1, 1)",
            std::string(machine), path);
        EXPECT_TRUE(r) << r.error().message;
        return m_conn.last_insert_rowid();
    }

    // Project 1 (/src/a) and 2 (/src/b), each with a central-stream project:
    // 1 linked by legacy id, 2 by machine and folder. Project 1 owns rows in
    // every table a merge moves.
    void populate() {
        ASSERT_EQ(add_project("local", "/src/a"), 1);
        ASSERT_EQ(add_project("local", "/src/b"), 2);
        exec(
            "INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (1, 1, 'local', '/src/a');"
            "INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (2, NULL, 'local', '/src/b');"
            "INSERT INTO sessions (session_uuid, shell, cols, rows, project_id, started_at) VALUES "
            "('u1', 'zsh', 80, 24, 1, 1), ('u2', 'zsh', 80, 24, 1, 1), ('u3', 'zsh', 80, 24, 2, 1);"
            "INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at) VALUES "
            "('a-1', 'local', 1, 1), ('b-1', 'local', 2, 1);"
            "INSERT INTO project_memory (project_id, category, title, body) VALUES (1, 'fact', 'a', 'x');"
            "INSERT INTO house_rules (rule_text, project_id, created_at) VALUES ('Be brief.', 1, 1);"
            "INSERT INTO session_snapshots (tmux_session_name, project_id, content, content_hash, captured_at) "
            "VALUES ('a-1', 1, 'c', 'h', 1);"
            "INSERT INTO manager_address (project_id, address, created_at) VALUES (1, 99, 1);"
            "INSERT INTO cs_agent_sessions (id, machine_id, project_id, tmux_name) VALUES "
            "(1, 'local', 1, 'a-1'), (2, 'local', 2, 'b-1');"
            "INSERT INTO cs_journal (project_id, headline) VALUES (1, 'one'), (1, 'two');"
            "INSERT INTO cs_project_memory (project_id, category, title, body) VALUES (1, 'fact', 'a', 'x');"
            "INSERT INTO cs_house_rules (rule_text, project_id) VALUES ('Be brief.', 1);"
            "INSERT INTO cs_project_assignments (project_id, session_id, role) VALUES "
            "(1, 1, 'manager'), (1, 1, 'engineer'), (2, 2, 'manager');");
    }

    // Every row of every table, to show that nothing changed.
    std::string dump() {
        std::vector<std::string> tables;
        {
            auto stmt = m_conn.prepare(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
            while (*stmt->step()) tables.push_back(stmt->text(0));
        }
        std::string out;
        for (const auto& t : tables) {
            out += "# " + t + "\n";
            auto stmt = m_conn.prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid");
            if (!stmt) continue;
            while (*stmt->step()) {
                for (int c = 0; c < stmt->column_count(); ++c) out += stmt->text(c) + "|";
                out += "\n";
            }
        }
        return out;
    }

    brek::testing::TempHome m_home;  // first: outlives the connections below
    fs::path m_root;
    sql::Connection m_conn;
};

Moved expected_full_merge() {
    Moved m;
    m.record("sessions", 2);
    m.record("tmux_sessions", 1);
    m.record("project_memory", 1);
    m.record("house_rules", 1);
    m.record("session_snapshots", 1);
    m.record("manager_address (dropped)", 1);
    m.record("cs_journal", 2);
    m.record("cs_project_memory", 1);
    m.record("cs_agent_sessions", 1);
    m.record("cs_house_rules", 1);
    m.record("cs_project_assignments", 1);
    return m;
}

}  // namespace

TEST(ProjectMergeMoved, GetAndDebugForm) {
    Moved m;
    m.record("sessions", 2);
    m.record("odd \"name\"", 0);
    EXPECT_EQ(m.get("sessions"), 2u);
    EXPECT_EQ(m.get("odd \"name\""), 0u);
    EXPECT_EQ(m.get("cs_goals"), 0u);
    EXPECT_EQ(project_merge::debug_string(m), R"([("sessions", 2), ("odd \"name\"", 0)])");
    EXPECT_EQ(project_merge::debug_string(Moved{}), "[]");
}

TEST_F(ProjectMerge, MergeRepointsEveryRowAndRemembersTheFolder) {
    populate();
    auto moved = project_merge::merge_projects(m_conn, 1, 2);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, expected_full_merge()) << project_merge::debug_string(*moved);

    for (const char* table : {"sessions", "tmux_sessions", "project_memory", "house_rules", "session_snapshots"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id = 1"), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE project_id = 2"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manager_address WHERE project_id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_projects WHERE id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_journal WHERE project_id = 2"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_agent_sessions WHERE project_id = 2"), 2);
    // The target's Manager stays; the source's engineer moves over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_project_assignments"), 2);
    EXPECT_EQ(count("SELECT session_id FROM cs_project_assignments WHERE project_id = 2 AND role = 'manager'"), 2);
    EXPECT_EQ(count("SELECT session_id FROM cs_project_assignments WHERE project_id = 2 AND role = 'engineer'"), 1);

    EXPECT_EQ(project_merge::merged_into(m_conn, "local", "/src/a"), 2);
    EXPECT_EQ(project_merge::merged_into(m_conn, "studio", "/src/a"), std::nullopt);
    EXPECT_EQ(project_merge::merged_cs_project(m_conn, "/src/a"), 2);
}

TEST_F(ProjectMerge, DryRunTellsWhatWouldMoveAndChangesNothing) {
    populate();
    const auto before = dump();
    auto dry = project_merge::merge_projects_opt(m_conn, 1, 2, true);
    ASSERT_TRUE(dry) << dry.error().message;
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(m_conn.table_exists("project_merges") && count("SELECT COUNT(*) FROM project_merges") > 0);

    auto real = project_merge::merge_projects(m_conn, 1, 2);
    ASSERT_TRUE(real) << real.error().message;
    EXPECT_EQ(*dry, *real);
}

TEST_F(ProjectMerge, RefusalsChangeNothing) {
    populate();
    const int64_t bare = add_project("local", "/src/bare");  // no central-stream project
    const auto before = dump();
    struct Case {
        int64_t from;
        int64_t into;
        std::string error;
    };
    const Case cases[] = {
        {1, 1, "cannot merge project 1 into itself"},
        {42, 2, "no project 42"},
        {1, 43, "no project 43"},
        {1, bare, fmt::format("project {} has no cs project to receive 1's goals and journal", bare)},
    };
    for (const auto& c : cases) {
        for (bool dry : {false, true}) {
            auto r = project_merge::merge_projects_opt(m_conn, c.from, c.into, dry);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(dump(), before);
}

TEST_F(ProjectMerge, ProjectWithoutCentralStreamMovesRegistryRowsOnly) {
    populate();
    const int64_t bare = add_project("local", std::nullopt);
    const int64_t empty = add_project("local", std::string());
    exec(
        fmt::format("INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at) "
                    "VALUES ('bare-1', 'local', {}, 1)",
                    bare));
    auto moved = project_merge::merge_projects(m_conn, bare, 2);
    ASSERT_TRUE(moved) << moved.error().message;
    for (const auto& [label, n] : moved->rows) EXPECT_FALSE(label.starts_with("cs_")) << label;
    EXPECT_EQ(moved->get("tmux_sessions"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_projects"), 2);

    ASSERT_TRUE(project_merge::merge_projects(m_conn, empty, 2));
    // Neither a missing nor an empty folder is remembered.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_merges"), 0);
}

TEST_F(ProjectMerge, FolderMergedTwiceKeepsOneRecordForTheLatestTarget) {
    populate();
    ASSERT_TRUE(project_merge::merge_projects(m_conn, 1, 2));
    exec("UPDATE project_merges SET merged_at = 100");
    const int64_t again = add_project("local", "/src/a");
    const int64_t other = add_project("local", "/src/other");
    ASSERT_TRUE(project_merge::merge_projects(m_conn, again, other));
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_merges"), 1);
    EXPECT_EQ(count("SELECT into_project_id FROM project_merges"), other);
    EXPECT_EQ(count("SELECT merged_at FROM project_merges"), 100);
}

TEST_F(ProjectMerge, FailingStepRollsTheWholeMergeBack) {
    populate();
    // The target already holds a memory record of the same category and title.
    exec("INSERT INTO project_memory (project_id, category, title, body) VALUES (2, 'fact', 'a', 'y')");
    const auto before = dump();
    auto r = project_merge::merge_projects(m_conn, 1, 2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("UNIQUE"), std::string::npos) << r.error().message;
    EXPECT_EQ(dump(), before);
    // The connection is usable afterwards: no transaction was left open.
    EXPECT_TRUE(m_conn.exec("BEGIN; COMMIT;"));
}

TEST_F(ProjectMerge, DeletedTargetIsNeitherFoundNorReplayed) {
    const int64_t x = add_project("local", "/src/x");
    const int64_t y = add_project("local", "/src/y");
    ASSERT_TRUE(project_merge::merge_projects(m_conn, x, y));
    EXPECT_EQ(project_merge::merged_into(m_conn, "local", "/src/x"), y);
    exec(fmt::format("DELETE FROM projects WHERE id = {}", y));
    EXPECT_EQ(project_merge::merged_into(m_conn, "local", "/src/x"), std::nullopt);
    EXPECT_EQ(project_merge::merged_cs_project(m_conn, "/src/x"), std::nullopt);

    const int64_t back = add_project("local", "/src/x");
    auto replayed = project_merge::apply_recorded(m_conn);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_TRUE(replayed->empty());
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM projects WHERE id = {}", back)), 1);
}

TEST_F(ProjectMerge, ReappearedFolderIsMergedAgainWhenTheRegistryOpens) {
    populate();
    ASSERT_TRUE(project_merge::merge_projects(m_conn, 1, 2));
    // An older writer recreates the folder's project and files a session under it.
    const int64_t back = add_project("local", "/src/a");
    exec(
        fmt::format("INSERT INTO tmux_sessions (tmux_name, machine_id, project_id, created_at) "
                    "VALUES ('a-2', 'local', {}, 1)",
                    back));
    // The first connection stays open while the registry opens again, as in a
    // running application (the last connection to close tidies the log file
    // under an exclusive lock, which a concurrent opening must not meet).
    sql::Connection first = std::move(m_conn);

    std::mutex mutex;
    std::vector<std::string> warnings;
    log::set_observer([&](log::Level level, std::string_view target, std::string_view message) {
        if (level != log::Level::Warn || target != "brek_core::session_log") return;
        std::lock_guard lock(mutex);
        warnings.emplace_back(message);
    });
    auto reopened = session_log::open_db();
    log::set_observer({});
    ASSERT_TRUE(reopened) << reopened.error().message;
    m_conn = std::move(*reopened);

    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM projects WHERE id = {}", back)), 0);
    EXPECT_EQ(count("SELECT project_id FROM tmux_sessions WHERE tmux_name = 'a-2'"), 2);
    const std::string line = fmt::format(
        "session_log: merged project {} into 2 again: [(\"sessions\", 0), (\"tmux_sessions\", 1), "
        "(\"project_memory\", 0), (\"house_rules\", 0), (\"session_snapshots\", 0), "
        "(\"manager_address (dropped)\", 0)]",
        back);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), line), warnings.end())
        << (warnings.empty() ? std::string("no warnings") : warnings.front());

    // A second opening finds nothing more to do.
    auto replayed = project_merge::apply_recorded(m_conn);
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->empty());
}

TEST_F(ProjectMerge, CentralStreamProjectOfARegistryProject) {
    const int64_t p = add_project("local", "/src/p");
    const int64_t q = add_project("studio", "/src/q");
    exec(
        "INSERT INTO cs_machines (id, label, kind) VALUES ('studio', 'studio', 'ssh');"
        "INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (5, NULL, 'local', '/src/p');"
        "INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (7, " +
        std::to_string(p) +
        ", 'studio', '/elsewhere');"
        "INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (9, NULL, 'local', '/src/q');");
    EXPECT_EQ(*project_merge::cs_id_for(m_conn, p), 7);             // legacy id wins over folder
    EXPECT_EQ(*project_merge::cs_id_for(m_conn, q), std::nullopt);  // same folder, other machine
    EXPECT_EQ(*project_merge::cs_id_for(m_conn, 999), std::nullopt);

    auto bare = sql::Connection::open_memory();
    ASSERT_TRUE(bare->exec("CREATE TABLE projects (id INTEGER PRIMARY KEY, machine_id TEXT, project_path TEXT)"));
    EXPECT_EQ(*project_merge::cs_id_for(*bare, 1), std::nullopt);
    EXPECT_FALSE(project_merge::table_exists(*bare, "cs_projects"));
    EXPECT_EQ(project_merge::merged_into(*bare, "local", "/x"), std::nullopt);
}

TEST_F(ProjectMerge, LatestMergeOfAFolderOnAnyMachineNamesTheJournalProject) {
    const int64_t p1 = add_project("local", "/target/1");
    const int64_t p2 = add_project("local", "/target/2");
    exec("INSERT INTO cs_projects (id, legacy_project_id, machine_id, path) VALUES (11, " + std::to_string(p1) +
         ", 'local', '/target/1'), (12, " + std::to_string(p2) + ", 'local', '/target/2');");
    ASSERT_TRUE(project_merge::create_table(m_conn));
    exec(fmt::format("INSERT INTO project_merges VALUES ('local', '/shared', {}, 100), ('studio', '/shared', {}, 200)",
                     p1, p2));
    EXPECT_EQ(project_merge::merged_cs_project(m_conn, "/shared"), 12);
    exec(fmt::format("UPDATE project_merges SET merged_at = 300 WHERE into_project_id = {}", p1));
    EXPECT_EQ(project_merge::merged_cs_project(m_conn, "/shared"), 11);
    EXPECT_EQ(project_merge::merged_cs_project(m_conn, "/nowhere"), std::nullopt);
}

namespace {

std::string listed(const std::vector<project_rows::ProjectRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.machine_id + " " + r.label + " " + r.path + "\n";
    return out;
}

}  // namespace

TEST(ProjectRowLabel, NameElseLastFolderElseNoName) {
    EXPECT_EQ(project_rows::label(std::string("  Web "), "/x/y"), "Web");
    EXPECT_EQ(project_rows::label(std::string("  "), "/code/app/"), "app");
    EXPECT_EQ(project_rows::label(std::nullopt, "/"), "(no name)");
}

TEST_F(ProjectMerge, SearchFindsNamesAndMergedFolders) {
    exec("INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) VALUES "
         "('mac2', 'zeta', '/z', 0, 1), ('local', 'Beta', '/b', 0, 2), ('local', NULL, '/code/alpha/', 0, 3), "
         "('local', 'hidden', NULL, 0, 4);");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::nullopt, std::nullopt)),
              "local alpha /code/alpha/\nlocal Beta /b\nmac2 zeta /z\n");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::string("BET"), std::nullopt)), "local Beta /b\n");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::string("code"), std::nullopt)), "");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::nullopt, std::string("mac2"))), "mac2 zeta /z\n");

    // /old was merged into Beta: findable under its own path until a project is there again.
    exec("INSERT INTO project_merges (machine_id, path, into_project_id, merged_at) VALUES ('local', '/old', 2, 5);"
         "INSERT INTO project_merges (machine_id, path, into_project_id, merged_at) VALUES ('local', '/gone', 99, 5);");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::string("beta"), std::nullopt)),
              "local Beta /b\nlocal Beta /old\n");
    exec("INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) "
         "VALUES ('local', 'Back', '/old', 0, 0)");
    EXPECT_EQ(listed(*project_rows::search(m_conn, std::string("b"), std::nullopt)),
              "local Back /old\nlocal Beta /b\n");
}
