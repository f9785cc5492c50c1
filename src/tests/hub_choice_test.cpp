// The hub machine's choice in ~/.brek/hub.json: only strictly newer choices
// replace it, nothing half-written is ever read, and the name rule that tells
// whether a remote machine is the hub.

#include "hub/hub.h"

#include "base/paths.h"
#include "base/time.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace brek::hub {
namespace {

void write(const std::string& text) {
    auto p = *path();
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

HubRecord record(std::string host, double at, std::vector<std::string> hosts = {}) {
    return HubRecord{std::move(host), std::move(hosts), at, "test"};
}

size_t hub_events_since(uint64_t seq) {
    auto r = world::resume(world::epoch(), seq);
    auto* events = std::get_if<world::ResumeEvents>(&r);
    if (!events) return 0;
    return std::count_if(events->events.begin(), events->events.end(),
                         [](const auto& e) { return e.kind == "hub_changed"; });
}

TEST(HubChoice, OnlyAStrictlyNewerChoiceReplacesTheStoredOne) {
    EXPECT_TRUE(current_json().is_null());
    uint64_t seq = world::current_seq();
    ASSERT_TRUE(accept(record("mini.local", 1000)));
    EXPECT_FALSE(accept(record("studio", 1000)));
    EXPECT_FALSE(accept(record("   ", 2000)));
    EXPECT_FALSE(accept(record("studio", std::nan(""))));
    EXPECT_EQ(current()->host, "mini.local");
    ASSERT_TRUE(accept(record("studio", 1001, {"10.0.0.5"})));
    EXPECT_EQ(hub_events_since(seq), 2u);
    auto bytes = paths::read_file(*path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "{\n  \"host\": \"studio\",\n  \"hosts\": [\n    \"10.0.0.5\"\n  ],\n  \"set_at_ms\": 1001.0,\n"
                      "  \"set_by\": \"test\"\n}");
    struct stat file{}, dir{};
    ASSERT_EQ(::stat(path()->c_str(), &file), 0);
    ASSERT_EQ(::stat(path()->parent_path().c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);

    // A choice dated far ahead would win against every later one: refused.
    double now = double(time::unix_now_ms());
    EXPECT_FALSE(accept(record("ahead", now + 11 * 60 * 1000)));
    EXPECT_TRUE(accept(record("soon", now + 60 * 1000)));
}

TEST(HubChoice, FilesAreReadLenientlyButWhole) {
    write(R"({"host":"mini","set_at_ms":5})");
    auto r = current();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hosts.empty());
    EXPECT_EQ(r->set_by, "");
    write(R"({"host":"mini","set_at_ms":5} trailing)");
    EXPECT_FALSE(current());
    EXPECT_TRUE(accept(record("any", 1)));  // an invalid file blocks nothing
    write(R"({"host":"mini"})");
    EXPECT_FALSE(current());
    ::unsetenv("HOME");
    EXPECT_TRUE(current_json().is_null());
    EXPECT_FALSE(accept(record("x", 9)));
}

TEST(HubChoice, ConcurrentChoicesLeaveTheNewestWhole) {
    std::vector<std::thread> threads;
    for (int i = 1; i <= 8; ++i) threads.emplace_back([i] { (void)accept(record("h" + std::to_string(i), 100 * i)); });
    for (auto& t : threads) t.join();
    auto r = current();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "h8");
    EXPECT_FALSE(std::filesystem::exists(path()->parent_path() / "hub.json.tmp"));
}

TEST(HubChoice, NamesAndWhoLeavesWorkToTheHub) {
    EXPECT_EQ(bare_name("  Studio.Local. "), "studio");
    EXPECT_EQ(bare_name("192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(bare_name("fe80::1"), "fe80::1");
    EXPECT_EQ(bare_name("mini"), "mini");

    detail::set_own_names({"studio"});
    remote_machine::RemoteMachine mini;
    mini.host = "MINI.local.";
    remote_machine::RemoteMachine by_route;
    by_route.host = "10.0.0.5";
    by_route.route_hosts = {"mini"};
    remote_machine::RemoteMachine other;
    other.host = "10.0.0.6";

    ASSERT_TRUE(accept(record("Studio.local", 1)));
    EXPECT_FALSE(leaves_to_hub(mini));  // this machine is the hub
    ASSERT_TRUE(accept(record("mini.local", 2)));
    EXPECT_TRUE(leaves_to_hub(mini));
    EXPECT_TRUE(leaves_to_hub(by_route));
    EXPECT_FALSE(leaves_to_hub(other));
    ASSERT_TRUE(accept(record("10.0.0.5", 3)));
    EXPECT_TRUE(leaves_to_hub(by_route));
    EXPECT_FALSE(leaves_to_hub(other));
}

}  // namespace
}  // namespace brek::hub
