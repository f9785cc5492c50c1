#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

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
