#include "digest.h"
#include "supervisor/paths.h"
#include "supervisor/supervisor.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;

TEST(Health, FailureKindsByText) {
    struct Case {
        const char* text;
        FailureKind kind;
    } cases[] = {
        {"REMOTE HOST KEY changed", FailureKind::host_identity},
        {"Permission Denied (publickey)", FailureKind::authentication},
        {"channel 0: open failed: administratively prohibited", FailureKind::capacity},
        {"operation deadline exceeded; remote execution may be uncertain", FailureKind::timeout},
        {"operation cancelled; remote execution may be uncertain", FailureKind::cancelled},
        {"timed out; permission denied", FailureKind::authentication},
        {"", FailureKind::transport},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_kind(c.text), c.kind) << c.text;
}

TEST(Health, BackOffGrowsWithJitterAndResets) {
    MachineConfig c;
    c.id = "m";
    Machine m(c);
    m.failed("no route", true);
    const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(m.retry_after()).count();
    const int jitter1 = digest::sha256("m:1")[0];
    EXPECT_LE(first, 250 + jitter1);
    EXPECT_GT(first, 250 + jitter1 - 100);
    for (int i = 2; i <= 9; ++i) m.failed("no route", true);
    const auto ninth = std::chrono::duration_cast<std::chrono::milliseconds>(m.retry_after()).count();
    EXPECT_LE(ninth, 30000 + digest::sha256("m:9")[0]);
    EXPECT_GT(ninth, 29000);
    // A failure without growth keeps the running back-off and updates the text.
    m.failed(std::string(5000, 'x'), false);
    EXPECT_GT(m.retry_after(), 28s);
    EXPECT_EQ(m.last_failure()->size(), 4096u);
    m.recovered();
    EXPECT_EQ(m.retry_after(), Clock::duration::zero());
    EXPECT_FALSE(m.last_failure());
    EXPECT_FALSE(m.health().kind);
}

TEST(RoutePaths, ClassifyAndOrder) {
    const paths::Names names{"mac"};
    EXPECT_EQ(paths::classify("[FE80::1%en0]", {}), 1);
    EXPECT_EQ(paths::classify("100.64.0.1", {}), 2);
    EXPECT_EQ(paths::classify("100.127.9.9", {}), 2);
    EXPECT_EQ(paths::classify("100.128.0.1", {}), 3);
    EXPECT_EQ(paths::classify("100.63.0.1", {}), 3);
    EXPECT_EQ(paths::classify("MAC.example", names), 2);
    EXPECT_EQ(paths::classify("localhost", {}), 0);
    EXPECT_TRUE(paths::is_literal_address("[::1]"));
    EXPECT_TRUE(paths::is_literal_address("10.0.0.1"));
    EXPECT_FALSE(paths::is_literal_address("mac.local"));

    using us = std::chrono::microseconds;
    // 12 ms and 14 ms share a bucket, so the local-network route wins.
    auto o = paths::order({{{"public.example", 22}, us(12000)}, {{"mac.local", 22}, us(14000)}, {{"down", 22}, {}}}, {});
    EXPECT_EQ(o[0].host, "mac.local");
    EXPECT_EQ(o[2].host, "down");
    // Same bucket and class: names before literal addresses, then time.
    o = paths::order({{{"10.0.0.1", 22}, us(5000)}, {{"b.example", 22}, us(9000)}}, {});
    EXPECT_EQ(o[0].host, "b.example");
}

TEST(RoutePaths, RankProbesAndFlagsUnreachable) {
    const auto open_port = brek::testing::free_loopback_port();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(open_port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    const auto closed_port = brek::testing::free_loopback_port();

    const std::vector<Endpoint> candidates{{"127.0.0.1", closed_port}, {"127.0.0.1", open_port}};
    auto short_deadline = paths::rank(candidates, {}, process::Deadline::after(3s));
    EXPECT_EQ(short_deadline[0].endpoint.port, closed_port);  // no probing: input order, all reachable
    EXPECT_TRUE(short_deadline[0].reachable);

    auto ranked = paths::rank(candidates, {}, process::Deadline::after(10s));
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].endpoint.port, open_port);
    EXPECT_TRUE(ranked[0].reachable);
    EXPECT_FALSE(ranked[1].reachable);
    ::close(fd);
}
