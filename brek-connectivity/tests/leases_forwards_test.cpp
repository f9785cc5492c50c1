#include "supervisor/supervisor.h"

#include "remote_world.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
using brek::testing::in;
using brek::testing::kNever;
using brek::testing::RemoteWorld;
using forwarding::Binding;
using forwarding::Direction;
namespace fs = std::filesystem;

namespace {

// A small echo server on a loopback port.
class Echo {
public:
    Echo() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[256];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) (void)::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~Echo() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
    std::thread m_thread;
};

std::string echo_through(uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)::send(fd, "ping", 4, MSG_NOSIGNAL);
            char buf[16];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ::close(fd);
            if (n > 0) return std::string(buf, static_cast<size_t>(n));
        } else {
            ::close(fd);
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

}  // namespace

TEST(Leases, ValidationAndCapacities) {
    EXPECT_TRUE(leases::validate(std::string(256, 'a'), 1000));
    EXPECT_TRUE(leases::validate("x", 60000));
    EXPECT_EQ(leases::validate("x", 999).error().message, "lease TTL must be 1000..60000 ms");
    EXPECT_EQ(leases::validate("x", 60001).error().message, "lease TTL must be 1000..60000 ms");
    EXPECT_EQ(leases::validate(std::string(257, 'a'), 1000).error().message, "invalid connection lease ID");
    EXPECT_EQ(leases::validate("a\nb", 1000).error().message, "invalid connection lease ID");

    auto service = std::make_shared<std::atomic<uint32_t>>(0);
    leases::CounterMap machines;
    std::vector<leases::Permit> held;
    for (int i = 0; i < 2; ++i) held.push_back(*leases::reserve(service, machines, "m", 3, 2));
    EXPECT_EQ(leases::reserve(service, machines, "m", 3, 2).error().message, "machine stream capacity exhausted");
    held.push_back(*leases::reserve(service, machines, "n", 3, 2));
    EXPECT_EQ(leases::reserve(service, machines, "o", 3, 2).error().message, "node stream capacity exhausted");
    held.pop_back();
    EXPECT_TRUE(leases::reserve(service, machines, "o", 3, 2));
    EXPECT_EQ(service->load(), 2u);  // the permit taken just now went again
}

TEST(Leases, AcquireJoinRenewReleaseAndExpire) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    auto first = w.sup->acquire_lease("l1", "m", w.revision, 1000, in(20s));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->execution_verified);
    EXPECT_LE(first->expires_in_ms, 1000u);
    EXPECT_EQ(w.sup->active_lease_count(), 1u);
    auto joined = w.sup->acquire_lease("l1", "m", w.revision, 1000, in(20s));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->plan, first->plan);  // one connection for both
    EXPECT_EQ(w.sup->acquire_lease("l1", "m", "other", 1000, in(5s)).error().message,
              "machine configuration changed before stream acquisition");

    // The leased master really serves a client of its own.
    process::Command ssh("/usr/bin/ssh");
    ssh.add_args(first->plan.ssh_args);
    ssh.arg("echo leased");
    auto out = process::run(ssh, "", in(10s), 4096);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "leased\n");

    auto renewed = w.sup->renew_lease("l1", 1000, in(10s));
    ASSERT_TRUE(renewed) << renewed.error().message;

    // Not renewed: it ends at its time and frees its stream.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(w.sup->renew_lease("l1", 1000, in(5s)).error().message, "connection lease expired");
    w.sup->expire_leases();
    EXPECT_EQ(w.sup->active_lease_count(), 0u);
    EXPECT_EQ(w.sup->renew_lease("l1", 1000, in(5s)).error().message, "connection lease expired or released");
    struct stat st {};
    EXPECT_NE(::lstat(first->plan.control_path->c_str(), &st), 0);  // its master is gone

    // Released before acquired: the id stays refused.
    ASSERT_TRUE(w.sup->release_lease("early"));
    EXPECT_EQ(w.sup->acquire_lease("early", "m", w.revision, 1000, in(5s)).error().message,
              "connection lease ID conflicts with another target or was released");
    EXPECT_EQ(w.sup->renew_lease("never", 1000, in(5s)).error().message,
              "connection lease unknown or from a previous service epoch");

    auto second = w.sup->acquire_lease("l2", "m", w.revision, 5000, in(20s));
    ASSERT_TRUE(second);
    ASSERT_TRUE(w.sup->release_lease("l2"));
    ASSERT_TRUE(w.sup->release_lease("l2"));
    EXPECT_EQ(w.sup->active_lease_count(), 0u);
    w.sup->stop_leases();
    EXPECT_EQ(w.sup->acquire_lease("l3", "m", w.revision, 1000, in(5s)).error().message, "connection service is stopping");
}

TEST(Forwards, LocalAndReverseForwardsAreSetReconciledAndRemoved) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    Echo echo;
    const uint16_t local_port = brek::testing::free_loopback_port();
    const Binding local{"m", Direction::local, local_port, echo.port};
    auto set = w.sup->set_forward(local, in(20s), kNever);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(echo_through(local_port), "ping");
    EXPECT_TRUE(*w.sup->forward_is_bound(local, in(5s), kNever));
    EXPECT_TRUE(w.sup->set_forward(local, in(5s), kNever));  // already bound: nothing runs

    // A reverse tunnel: the remote end is proven to listen on loopback only.
    const uint16_t remote_port = brek::testing::free_loopback_port();
    const Binding reverse{"m", Direction::reverse, remote_port, echo.port};
    auto rev = w.sup->set_forward(reverse, in(20s), kNever);
    ASSERT_TRUE(rev) << rev.error().message;
    EXPECT_EQ(echo_through(remote_port), "ping");
    EXPECT_EQ(w.sup->reverse_check_count(), 1u);
    EXPECT_EQ(w.sup->forward_machine_ids(), std::vector<std::string>{"m"});

    auto status = w.sup->forward_status();
    ASSERT_EQ(status.size(), 2u);
    for (const auto& s : status) {
        EXPECT_TRUE(s.bound && s.desired && s.configured);
        EXPECT_FALSE(s.error.has_value());
    }

    ASSERT_TRUE(w.sup->remove_forward(local, in(20s), kNever));
    EXPECT_TRUE(echo_through(local_port).empty());
    EXPECT_FALSE(*w.sup->forward_is_bound(local, in(5s), kNever));

    // A removal the master never knew still issues a cancel, and "not found" is fine.
    const Binding unknown{"m", Direction::local, brek::testing::free_loopback_port(), echo.port};
    EXPECT_TRUE(w.sup->remove_forward(unknown, in(20s), kNever));

    // A new master starts bare; reconciliation brings the stored tunnel back.
    ASSERT_TRUE(w.sup->disconnect("m", in(5s)));
    EXPECT_TRUE(echo_through(remote_port).empty());
    auto again = w.sup->reconcile_machine_forwards("m", in(20s), kNever);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(echo_through(remote_port), "ping");

    MachineConfig here;
    here.id = "here";
    here.local = true;
    ASSERT_TRUE(w.sup->configure(here));
    EXPECT_EQ(w.sup->set_forward(Binding{"here", Direction::local, 1, 2}, in(5s), kNever).error().message,
              "local machines do not need SSH forwarding");
    EXPECT_EQ(w.sup->set_forward(Binding{"m", Direction::local, 3, 4}, process::Deadline::after(0ms), kNever).error().message,
              "forward cancelled before acceptance");
    EXPECT_EQ(w.sup->forward_store().snapshot().size(), 1u);
}
