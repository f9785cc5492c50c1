#include "mesh/world_fanout.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace brek;
using nlohmann::json;

namespace {

template <typename T>
const T* as(const world::ResumeResult& r) {
    return std::get_if<T>(&r);
}
template <typename T>
const T* as(world::ResumeResult&&) = delete;  // would point into a temporary
template <typename T>
bool is(const world::ResumeResult& r) {
    return std::holds_alternative<T>(r);
}

}  // namespace

TEST(World, NumbersStartAtOneAndResumeReportsUpToDateOrGap) {
    const uint64_t base = world::current_seq();
    world::emit("ping", json::object());
    EXPECT_EQ(world::current_seq(), base + 1);
    EXPECT_TRUE(is<world::ResumeUpToDate>(world::resume(world::epoch(), base + 1)));
    EXPECT_TRUE(is<world::ResumeGap>(world::resume(world::epoch(), base + 2)));
    EXPECT_TRUE(is<world::ResumeGap>(world::resume("other-epoch", base)));
    const auto r1 = world::resume(world::epoch(), base);
    auto* one = as<world::ResumeEvents>(r1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->events.size(), 1u);
    EXPECT_EQ(one->events[0].seq, base + 1);
    EXPECT_EQ(one->events[0].kind, "ping");
}

TEST(World, ResumeAfterAGapLargerThanTheRingAsksForAReload) {
    const uint64_t base = world::current_seq();
    for (int i = 0; i < 5000; ++i) world::emit("tick", json{{"i", i}});
    // The ring keeps base+905 .. base+5000.
    EXPECT_TRUE(is<world::ResumeGap>(world::resume(world::epoch(), base + 903)));
    const auto r = world::resume(world::epoch(), base + 904);
    auto* tail = as<world::ResumeEvents>(r);
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->events.size(), world::kRingCapacity);
    EXPECT_EQ(tail->events.front().seq, base + 905);
    EXPECT_EQ(tail->events.back().seq, base + 5000);
    EXPECT_EQ(tail->events.back().payload["i"], 4999);
}

TEST(World, ConcurrentWritersGetDenseNumbersDeliveredInOrder) {
    std::mutex m;
    std::vector<uint64_t> delivered;
    mesh::set_world_event_sink([&](const world::WorldEventRec& e) {
        std::lock_guard lock(m);
        delivered.push_back(e.seq);
    });
    const uint64_t base = world::current_seq();
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) world::emit("w", json{{"t", t}, {"i", i}});
        });
    for (auto& t : threads) t.join();
    mesh::set_world_event_sink({});
    ASSERT_EQ(delivered.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], base + 1 + i) << "at " << i;
    const auto r = world::resume(world::epoch(), base);
    auto* all = as<world::ResumeEvents>(r);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->events.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(World, ASinkThatThrowsDoesNotStopTheFeed) {
    mesh::set_world_event_sink([](const world::WorldEventRec&) { throw std::runtime_error("slow client"); });
    const uint64_t base = world::current_seq();
    world::emit("a", json::object());
    mesh::set_world_event_sink({});
    world::emit("b", json::object());
    EXPECT_EQ(world::current_seq(), base + 2);
    const auto r = world::resume(world::epoch(), base);
    auto* both = as<world::ResumeEvents>(r);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->events.size(), 2u);
}

TEST(World, SessionChangedCarriesTheIdAndSortedMembers) {
    std::vector<world::WorldEventRec> seen;
    mesh::set_world_event_sink([&](const world::WorldEventRec& e) { seen.push_back(e); });
    world::emit_session_changed(7, json{{"status", "detached"}, {"id", 99}});
    world::emit_session_changed(7, json::array({1, 2}));
    world::emit_session_removed(8);
    mesh::set_world_event_sink({});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, "session_changed");
    EXPECT_EQ(seen[0].payload.dump(), R"({"id":7,"status":"detached"})");
    EXPECT_EQ(seen[1].payload, json::array({1, 2}));
    EXPECT_EQ(seen[2].kind, "session_removed");
    EXPECT_EQ(seen[2].payload, json({{"id", 8}}));
}

TEST(World, EpochIsPidAndStartTimeInHex) {
    const auto& e = world::epoch();
    const auto dash = e.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(std::stoul(e.substr(0, dash), nullptr, 16), static_cast<unsigned long>(::getpid()));
    EXPECT_EQ(e, world::epoch());
}
