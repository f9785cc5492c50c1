#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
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

// Rows come from a file anyone can write to: a display name that is not UTF-8
// is shown with U+FFFD rather than ending the application.
TEST_F(FlatSessions, RestorableListRepairsNamesThatAreNotUtf8) {
    size_t n = 0;
    BrekReconcileInput live{"alpha", 0, 0, nullptr, nullptr, 0, 0};
    brek_free_reconcile_output(brek_reconcile_tmux_machine("local", &live, 1, &n), n);
    ASSERT_EQ(n, 1u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_home.data_dir() / "sessions.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = 'c-1', "
                           "status = 'detached', last_seen_at = strftime('%s','now'), "
                           "display_name = CAST(X'6E616D65FF' AS TEXT)",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_close(db);
    const std::string listed = take(brek_restorable_sessions());
    EXPECT_NE(listed.find("\"name\":\"name\xef\xbf\xbd\""), std::string::npos) << listed;
}
