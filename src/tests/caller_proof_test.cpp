// Proving a local caller from its process: the session its pane on Brek's tmux
// server proves, a claim its pane does not back, and processes outside panes.

#include "caller_proof/caller_proof.h"
#include "session_log/records.h"
#include "base/text.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <chrono>
#include <string>
#include <thread>

namespace brek::caller_proof {
namespace {

// The pid of the `sleep` the pane of `session` runs under its shell.
pid_t pane_child(const std::string& session) {
    for (int i = 0; i < 100; ++i) {
        auto pid = tmux::run({"display-message", "-p", "-t", "=" + session + ":", "#{pane_pid}"});
        if (pid) {
            const std::string shell = text::trim(*pid);
            std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
            pid_t child = 0;
            if (children >> child && child > 0) return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

TEST(CallerProof, PanesProveSessionsAndFalseClaimsAreNamed) {
    test::TmuxWorld world;
    auto alice = session_log::insert_tmux_session("alice", "local", std::string("p"), std::string("/p"));
    auto bob = session_log::insert_tmux_session("bob", "local", std::string("p"), std::string("/p"));
    ASSERT_TRUE(alice && bob);
    // A shell that stays the pane's process, with a child of its own (the agent).
    const std::string agent = "sleep 30; true";
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "alice", "-e", "BREK_SESSION_ID=" + std::to_string(*alice), agent}));
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "bob", "-e", "BREK_SESSION_ID=" + std::to_string(*alice), agent}));
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "quiet", agent}));

    const pid_t in_alice = pane_child("alice");
    ASSERT_GT(in_alice, 0);
    auto a = prove_process(in_alice);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->session_id, *alice);
    EXPECT_FALSE(a->false_claim);

    auto b = prove_process(pane_child("bob"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->session_id, *bob);
    ASSERT_TRUE(b->false_claim);
    EXPECT_NE(b->false_claim->find("'bob', which is session " + std::to_string(*bob)), std::string::npos);

    // No claim and no registered session: nobody in particular.
    auto q = prove_process(pane_child("quiet"));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->session_id);
    EXPECT_FALSE(q->false_claim);

    // This test process is in no pane; a claim in its environment proves nothing.
    ::setenv("BREK_SESSION_ID", std::to_string(*alice).c_str(), 1);
    // The environment a process started with is what counts; run a child that carries it.
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", nullptr);
        ::_exit(127);
    }
    ::unsetenv("BREK_SESSION_ID");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto outside = prove_process(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->session_id);
    ASSERT_TRUE(outside->false_claim);
    EXPECT_NE(outside->false_claim->find("does not run in a pane of Brek's tmux server"), std::string::npos);
}

TEST(CallerProof, ProcessesOfAnotherUserAreNotServed) {
    if (::geteuid() == 0) GTEST_SKIP() << "root owns pid 1 too";
    auto init = prove_process(1);
    ASSERT_FALSE(init);
    EXPECT_NE(init.error().message.find("another user"), std::string::npos);
}

}  // namespace
}  // namespace brek::caller_proof
