#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using brek::outbox::RecvStatus;
using brek::outbox::SendErrorKind;
using Clock = std::chrono::steady_clock;

TEST(Outbox, OverflowInvalidatesWhenFlaggedAndDisconnectsEveryCopy) {
    auto [tx, rx] = brek::outbox::channel<std::string>(2, true);
    auto copy = tx.clone();
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(copy.try_send("b"));
    auto third = tx.try_send("c");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, SendErrorKind::Full);
    EXPECT_EQ(third.error().item, "c");  // handed back, not lost
    EXPECT_TRUE(copy.invalidation().is_invalid());
    EXPECT_TRUE(rx.invalidation().is_invalid());

    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    auto fourth = copy.try_send("d");  // room again, but the outbox is spent
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().kind, SendErrorKind::Disconnected);
    EXPECT_EQ(fourth.error().item, "d");
    std::optional<std::string> none;
    EXPECT_EQ(rx.try_recv(none), RecvStatus::Timeout);
}

TEST(Outbox, UnflaggedOverflowOnlyLosesThatItem) {
    auto [tx, rx] = brek::outbox::channel<int>(1, false);
    EXPECT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().full());
    EXPECT_FALSE(tx.invalidation().is_invalid());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.recv(), 3);
}

TEST(Outbox, SendUntilInvalidatesOnDeadlineAndWaitsForRoom) {
    {
        auto [tx, rx] = brek::outbox::channel<int>(4, false);
        auto late = tx.send_until(1, Clock::now() - 1ms);  // room, but the deadline is gone
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.error().disconnected());
        EXPECT_TRUE(tx.invalidation().is_invalid());
        // try_send of an outbox that does not invalidate on overflow ignores the mark.
        EXPECT_TRUE(tx.try_send(2));
        EXPECT_TRUE(tx.send_until(3, Clock::now() + 1s).error().disconnected());
    }
    {
        auto [tx, rx] = brek::outbox::channel<int>(1, true);
        ASSERT_TRUE(tx.try_send(1));
        std::thread consumer([&rx = rx] {
            std::this_thread::sleep_for(10ms);
            EXPECT_EQ(rx.recv(), 1);
        });
        EXPECT_TRUE(tx.send_until(2, Clock::now() + 5s));
        consumer.join();
        EXPECT_FALSE(tx.invalidation().is_invalid());
        EXPECT_EQ(rx.recv(), 2);
    }
    {
        // Another producer's invalidation stops a waiting send_until.
        auto [tx, rx] = brek::outbox::channel<int>(1, false);
        ASSERT_TRUE(tx.try_send(1));
        auto other = tx.clone();
        std::thread spoiler([&other] {
            std::this_thread::sleep_for(10ms);
            other.invalidation().invalidate();
        });
        const auto start = Clock::now();
        EXPECT_TRUE(tx.send_until(2, Clock::now() + 10s).error().disconnected());
        EXPECT_LT(Clock::now() - start, 5s);
        spoiler.join();
    }
}

TEST(Outbox, DroppedEndsDisconnect) {
    auto pair = brek::outbox::channel<std::unique_ptr<int>>(4, true);
    auto tx = std::move(pair.first);
    {
        auto rx = std::move(pair.second);
        ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    }
    auto gone = tx.try_send(std::make_unique<int>(7));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().disconnected());
    ASSERT_TRUE(gone.error().item);
    EXPECT_EQ(*gone.error().item, 7);
    EXPECT_FALSE(tx.invalidation().is_invalid());
    EXPECT_TRUE(tx.send_until(std::make_unique<int>(8), Clock::now() + 1s).error().disconnected());

    // Every sender gone: the consumer drains what was queued, then sees the end.
    auto [tx2, rx2] = brek::outbox::channel<int>(4, false);
    {
        auto sender = std::move(tx2);
        auto copy = sender.clone();
        ASSERT_TRUE(copy.try_send(5));
    }
    EXPECT_EQ(rx2.recv(), 5);
    EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Outbox, HandOverChannelAcceptsOnlyWhileTheConsumerWaits) {
    auto [tx, rx] = brek::outbox::channel<int>(0, false);
    EXPECT_TRUE(tx.try_send(1).error().full());
    std::thread consumer([&rx = rx] { EXPECT_EQ(rx.recv(), 2); });
    EXPECT_TRUE(tx.send_until(2, Clock::now() + 5s));
    consumer.join();
    std::optional<int> out;
    EXPECT_EQ(rx.recv_until(Clock::now() + 5ms, out), RecvStatus::Timeout);
}

TEST(Outbox, ManyProducersKeepEachProducersOrder) {
    constexpr int kProducers = 4, kEach = 2000;
    auto [tx, rx] = brek::outbox::channel<std::pair<int, int>>(16, false);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx.clone()]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send_until({p, i}, Clock::now() + 10s));
        });
    }
    { auto drop = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.recv()) {
        EXPECT_EQ(item->second, next[item->first]++);
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
}
