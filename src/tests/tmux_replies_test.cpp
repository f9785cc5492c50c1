#include "tmux_replies/tmux_replies.h"

#include <gtest/gtest.h>

using namespace brek::tmux_replies;

namespace {

using Replies = TmuxControlReplies<int>;
using Clock = Replies::Clock;

const Replies::Reply* reply(const Replies::Event& e) { return std::get_if<Replies::Reply>(&e); }

TEST(TmuxControlReplies, OneCommandInFlightTheRestQueued) {
    Replies r;
    const auto t0 = Clock::now();
    EXPECT_EQ(r.send("list-sessions", 1, t0), "list-sessions");
    EXPECT_EQ(r.send("display-message -p x", 2, t0), std::nullopt);
    EXPECT_EQ(r.send("kill-session -t a", 3, t0), std::nullopt);

    r.receive("%begin 1 10 0", t0);
    r.receive("main: 1 windows", t0);
    r.receive("%sessions-changed", t0);  // inside a block: part of the reply
    const auto t1 = t0 + std::chrono::seconds(2);
    auto e = r.receive("%end 1 10 0", t1);
    ASSERT_TRUE(reply(e));
    EXPECT_EQ(reply(e)->completion, 1);
    EXPECT_EQ(reply(e)->body, "main: 1 windows\n%sessions-changed");
    EXPECT_EQ(reply(e)->next, "display-message -p x");
    EXPECT_EQ(r.in_flight()->sent_at, t1);

    r.receive("%begin 1 11 0", t1);
    e = r.receive("%error 1 11 0", t1);
    ASSERT_TRUE(reply(e));  // a failed command is answered like any other
    EXPECT_EQ(reply(e)->completion, 2);
    EXPECT_EQ(reply(e)->body, "");
    EXPECT_EQ(reply(e)->next, "kill-session -t a");

    r.receive("%begin 1 12 0", t1);
    r.receive("can't find session: a", t1);
    e = r.receive("%end 1 12 0", t1);
    EXPECT_EQ(reply(e)->body, "can't find session: a");
    EXPECT_EQ(reply(e)->next, std::nullopt);
    EXPECT_FALSE(r.in_flight());
    EXPECT_EQ(r.send("again", 4, t1), "again");
}

TEST(TmuxControlReplies, NotificationsStrayBlocksAndNoise) {
    Replies r;
    const auto t = Clock::now();
    auto e = r.receive("%session-renamed $1 work", t);
    ASSERT_TRUE(std::holds_alternative<Replies::Notification>(e));
    EXPECT_EQ(std::get<Replies::Notification>(e).line, "%session-renamed $1 work");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.receive("stray text", t)));

    // A block nobody asked for is read to its end and dropped.
    r.receive("%begin 1 1 0", t);
    r.receive("x", t);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.receive("%end 1 1 0", t)));
    EXPECT_FALSE(r.in_response());

    // A second %begin inside a block starts the reply afresh.
    r.send("a", 1, t);
    r.receive("%begin 1 2 0", t);
    r.receive("lost", t);
    r.receive("%begin 1 3 0", t);
    r.receive("kept", t);
    EXPECT_EQ(reply(r.receive("%end 1 3 0", t))->body, "kept");
}

TEST(TmuxControlReplies, ResetReturnsEveryCompletionAndForgetsLateReplies) {
    Replies r;
    const auto t = Clock::now();
    r.send("a", 1, t);
    r.send("b", 2, t);
    r.send("c", 3, t);
    r.receive("%begin 1 1 0", t);
    r.receive("half", t);
    EXPECT_EQ(r.reset(), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(r.in_response());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.receive("%end 1 1 0", t)));
    EXPECT_EQ(r.send("d", 4, t), "d");
}

}  // namespace
