#include "brek.h"
#include "tests/home_fixture.h"
#include "tests/support/python_sql.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <set>
#include <string>

namespace {

// A fresh home (and sessions.db) per test.
class FlatSessions : public ::testing::Test {
protected:
    brek::testing::TestHome m_home;
};

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

}  // namespace

TEST_F(FlatSessions, NextNameRefusesAbsentOrInvalidText) {
    EXPECT_EQ(take(brek_next_tmux_name(nullptr, "agent")), "<null>");
    EXPECT_EQ(take(brek_next_tmux_name("local", nullptr)), "<null>");
    EXPECT_EQ(take(brek_next_tmux_name("local", "bad\xff")), "<null>");
    ASSERT_EQ(brek_rename_tmux_session(1, "opens the database"), 0);
    const std::string name = take(brek_next_tmux_name("local", "agent"));
    EXPECT_NE(name, "<null>");
    EXPECT_EQ(name.rfind("agent", 0), 0u) << name;
}

// The registry sees the private tmux server's live sessions from its first
// call, not only after the launch clean-up has run.
TEST_F(FlatSessions, NextNameSeesLiveTmuxSessionsFromTheFirstCall) {
    const std::string socket = (m_home.home() / ".brek" / "tmux").string();
    std::filesystem::create_directories(socket);
    const std::string tmux = "tmux -S '" + socket + "/brek' ";
    ASSERT_EQ(std::system((tmux + "new-session -d -s agent").c_str()), 0);
    ASSERT_EQ(brek_rename_tmux_session(1, "opens the database"), 0);
    const std::string name = take(brek_next_tmux_name("local", "agent"));
    (void)std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
    EXPECT_EQ(name, "agent-2");
}

TEST_F(FlatSessions, RenamesAnswerMinusOneForBadInput) {
    EXPECT_EQ(brek_rename_tmux_session(1, nullptr), -1);
    EXPECT_EQ(brek_rename_tmux_session(1, "\xc3"), -1);
    EXPECT_EQ(brek_auto_rename_tmux_session(1, nullptr), -1);
    EXPECT_EQ(brek_rename_tmux_session(424242, "Reviewer"), 0);  // no such row: nothing to change, no failure
}

TEST_F(FlatSessions, ReconcileRefusesBadInputAndResolvesLiveSessions) {
    size_t n = 99;
    EXPECT_EQ(brek_reconcile_tmux_machine("local", nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(brek_reconcile_tmux_machine(nullptr, nullptr, 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(brek_reconcile_tmux_machine("local", nullptr, 2, &n), nullptr);
    EXPECT_EQ(n, 0u);
    BrekReconcileInput bad{"\xff", 0, 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(brek_reconcile_tmux_machine("local", &bad, 1, &n), nullptr);

    BrekReconcileInput live[2] = {{"alpha", 1, 0, "/tmp", "$3", 1700000000, 0}, {"beta", 0, 1, nullptr, "bogus", 0, 0}};
    BrekReconcileOutput* out = brek_reconcile_tmux_machine("local", live, 2, &n);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(n, 2u);
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        names.insert(out[i].name);
        EXPECT_GT(out[i].id, 0);
    }
    EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
    brek_free_reconcile_output(out, n);
    brek_free_reconcile_output(nullptr, 0);
}

TEST_F(FlatSessions, LaunchCleanupAndRestorableListWorkOnAFreshInstall) {
    EXPECT_GE(brek_cleanup_stale_tmux_sessions(), 0);
    EXPECT_EQ(take(brek_restorable_sessions()), "[]");
}

using brek::testing::python_sql;

// Rows come from a file anyone can write to: a display name that is not UTF-8
// is shown with U+FFFD rather than ending the application.
TEST_F(FlatSessions, RestorableListRepairsNamesThatAreNotUtf8) {
    size_t n = 0;
    BrekReconcileInput live{"alpha", 0, 0, nullptr, nullptr, 0, 0};
    brek_free_reconcile_output(brek_reconcile_tmux_machine("local", &live, 1, &n), n);
    ASSERT_EQ(n, 1u);
    python_sql(m_home.data_dir() / "sessions.db",
               "c.execute(\"UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = 'c-1', "
               "status = 'detached', last_seen_at = strftime('%s','now'), "
               "display_name = CAST(X'6E616D65FF' AS TEXT)\")");
    const std::string listed = take(brek_restorable_sessions());
    EXPECT_NE(listed.find("\"name\":\"name\xef\xbf\xbd\""), std::string::npos) << listed;
}

namespace {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every registry list, as the application calls them.
std::vector<std::string> every_list() {
    return {take(brek_restorable_sessions()), take(brek_goals_open_json()), take(brek_messages_recent_json(5))};
}

}  // namespace

// A sessions.db that is not a database is no empty registry: every list says
// what is wrong, and nothing is written into the file.
TEST_F(FlatSessions, ListsReportAFileThatIsNotADatabaseAndLeaveItAlone) {
    std::filesystem::create_directories(m_home.data_dir());
    const auto db = m_home.data_dir() / "sessions.db";
    { std::ofstream(db, std::ios::binary) << std::string(8192, 'x'); }
    for (const auto& listed : every_list())
        EXPECT_EQ(listed.rfind(R"({"error":")", 0), 0u) << listed;
    EXPECT_NE(every_list()[0].find("file is not a database"), std::string::npos);
    EXPECT_EQ(brek_rename_tmux_session(1, "Reviewer"), -1);
    EXPECT_EQ(file_bytes(db), std::string(8192, 'x'));
}

// Damage found in a real registry: reported, and from then on no write goes
// into the file, not even through the connection opened before it was found.
TEST_F(FlatSessions, ListsReportAMalformedRegistryAndWritesStop) {
    size_t n = 0;
    BrekReconcileInput live{"alpha", 0, 0, nullptr, nullptr, 0, 0};
    BrekReconcileOutput* out = brek_reconcile_tmux_machine("local", &live, 1, &n);
    ASSERT_EQ(n, 1u);
    const int64_t id = out[0].id;
    brek_free_reconcile_output(out, n);
    const auto db = m_home.data_dir() / "sessions.db";
    std::istringstream found(python_sql(
        db, "c.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n"
            "print(c.execute(\"SELECT rootpage FROM sqlite_master WHERE name = 'tmux_sessions'\").fetchone()[0],"
            " c.execute('PRAGMA page_size').fetchone()[0])"));
    int64_t root = 0, page = 0;
    ASSERT_TRUE(found >> root >> page);
    {
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((root - 1) * page);
        f << std::string(static_cast<size_t>(page), '\xab');
    }
    const std::string damaged = file_bytes(db);
    const std::string listed = take(brek_restorable_sessions());
    EXPECT_EQ(listed.rfind(R"({"error":")", 0), 0u) << listed;
    EXPECT_NE(listed.find("malformed"), std::string::npos) << listed;
    EXPECT_EQ(brek_rename_tmux_session(id, "Reviewer"), -1);
    EXPECT_EQ(file_bytes(db), damaged);
}
