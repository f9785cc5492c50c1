#include "forwarding.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brek::forwarding;
using brek::testing::TempDir;
namespace fs = std::filesystem;

namespace {
Binding b(std::string m, Direction d, uint16_t l, uint16_t t) { return Binding{std::move(m), d, l, t}; }
}  // namespace

TEST(ForwardStore, StoresValidatesAndRefusesConflicts) {
    TempDir tmp;
    auto store = ForwardStore::open(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->snapshot().empty());
    ASSERT_TRUE(store->set(b("a", Direction::local, 8080, 80)));
    EXPECT_EQ(store->set(b("b", Direction::local, 8080, 80)).error().message,
              "forward port already belongs to another target; remove the exact old intent first");
    EXPECT_TRUE(store->set(b("a", Direction::reverse, 8080, 80)));
    EXPECT_EQ(store->remove(b("a", Direction::local, 8080, 81)).error().message,
              "forward target changed; stale removal refused");
    EXPECT_TRUE(store->remove(b("zz", Direction::local, 1, 2)));
    EXPECT_EQ(store->set(b("", Direction::local, 1, 2)).error().message, "invalid forward identity or port");
    EXPECT_EQ(store->set(b("a b", Direction::local, 1, 2)).error().message, "invalid forward identity or port");
    EXPECT_EQ(store->set(b("a", Direction::local, 0, 2)).error().message, "invalid forward identity or port");
    EXPECT_EQ(brek::testing::read_text_file(tmp.path() / "forwards.json"),
              R"([{"machine_id":"a","direction":"local","listen_port":8080,"target_port":80},{"machine_id":"a","direction":"reverse","listen_port":8080,"target_port":80}])");

    auto again = ForwardStore::open(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->snapshot().size(), 2u);
    for (uint16_t p = 1; again->snapshot().size() < 128; ++p) ASSERT_TRUE(again->set(b("c", Direction::local, p, 1)));
    EXPECT_EQ(again->set(b("d", Direction::local, 200, 1)).error().message, "forward intent capacity exhausted");
    EXPECT_TRUE(again->check_set(b("c", Direction::local, 1, 1)));
    EXPECT_EQ(b("x", Direction::local, 5173, 5174).ssh_spec(), "127.0.0.1:5173:127.0.0.1:5174");
}

TEST(ForwardStore, RefusesBadFiles) {
    TempDir tmp;
    auto put = [&](const std::string& text) { std::ofstream(tmp.path() / "forwards.json") << text; };
    put(R"([{"machine_id":"a","direction":"Local","listen_port":1,"target_port":2}])");
    EXPECT_TRUE(ForwardStore::open(tmp.path()).error().message.starts_with("invalid forward intents: "));
    put(R"([{"machine_id":"a","direction":"local","listen_port":1,"target_port":2,"x":1},{"machine_id":"a","direction":"local","listen_port":1,"target_port":2}])");
    EXPECT_EQ(ForwardStore::open(tmp.path())->snapshot().size(), 1u);
    put(R"([{"machine_id":"a","direction":"local","listen_port":1,"target_port":2},{"machine_id":"a","direction":"local","listen_port":1,"target_port":3}])");
    EXPECT_EQ(ForwardStore::open(tmp.path()).error().message, "persisted forward intents conflict");
    put(std::string(131073, ' '));
    EXPECT_EQ(ForwardStore::open(tmp.path()).error().message, "forward intent file exceeds limit");
}

TEST(ForwardParsers, AddressesInventoriesAndHolders) {
    EXPECT_FALSE(split_addr("host"));
    EXPECT_FALSE(split_addr("host:"));
    EXPECT_FALSE(split_addr("h:65536"));
    EXPECT_EQ(split_addr("h:+22"), (std::pair<std::string, uint16_t>{"h", 22}));
    EXPECT_EQ(split_addr("[::1]:9000")->first, "::1");

    EXPECT_TRUE(verify_loopback_inventory("SS\nLISTEN 0 128 127.0.0.1:9000 0.0.0.0:*", 9000));
    EXPECT_EQ(verify_loopback_inventory("SS\nLISTEN 0 128 0.0.0.0:9000 0.0.0.0:*", 9000).error().message,
              "reverse listener is not loopback-only (0.0.0.0); check sshd GatewayPorts");
    EXPECT_EQ(verify_loopback_inventory("SS\nLISTEN 0 128 *:9000 *:*", 9000).error().message,
              "reverse listener is not loopback-only (*); check sshd GatewayPorts");
    EXPECT_TRUE(verify_loopback_inventory("LSOF\np12\nn[::1]:9000", 9000));
    EXPECT_EQ(verify_loopback_inventory("SS", 9000).error().message, "remote listener address could not be verified");
    EXPECT_EQ(verify_loopback_inventory("", 9000).error().message, "missing remote listener inventory");

    const auto links = parse_local_links("p100\nn127.0.0.1:5000->127.0.0.1:22\np200\nn127.0.0.1:6000->127.0.0.1:22\n");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].pid, 200u);
    auto dead = classify_reverse_holder("L 42 sshd\n", links, 100);
    ASSERT_TRUE(dead);
    EXPECT_EQ(std::get<DeadSessions>(*dead).pids, std::vector<uint32_t>{42});
    EXPECT_EQ(classify_reverse_holder("L 42 nginx\n", links, 100).error().message,
              "remote pid 42 (nginx) is not an sshd session");
    EXPECT_EQ(classify_reverse_holder("", links, 100).error().message, "no listener found on the remote port");
    const std::string held = "L 42 sshd-session\nE 42 127.0.0.1:22->127.0.0.1:5000\n";
    EXPECT_TRUE(std::holds_alternative<CurrentGeneration>(*classify_reverse_holder(held, links, 100)));
    EXPECT_EQ(classify_reverse_holder(held, links, 300).error().message, "remote sshd 42 belongs to live local pid 100");
}
