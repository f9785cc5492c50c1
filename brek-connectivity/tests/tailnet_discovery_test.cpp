#include "supervisor/discovery.h"
#include "tailnet.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A one-shot HTTP server on a Unix socket that answers every request with `response`.
class FakeDaemon {
public:
    // `hold`: how long the connection stays open after the response, as a watch stream does.
    FakeDaemon(const fs::path& path, std::string response, std::chrono::milliseconds hold = {}) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 8);
        m_thread = std::thread([this, response, hold] {
            for (;;) {
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(hold);
                ::close(c);
            }
        });
    }
    ~FakeDaemon() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    tailnet::LocalApi api() const { return tailnet::LocalApi{m_path, 0, {}}; }

private:
    fs::path m_path;
    int m_fd = -1;
    std::thread m_thread;
};

std::string chunked(const std::string& status_line, const std::vector<std::string>& chunks) {
    std::string out = status_line + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : chunks) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", c.size());
        out += std::string(size) + ";ext=1\r\n" + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

TEST(Tailnet, ProofFileNames) {
    EXPECT_EQ(tailnet::parse_proof_name("sameuserproof-41112-abc")->port, 41112);
    EXPECT_EQ(tailnet::parse_proof_name("sameuserproof-+80-t-x")->token, "t-x");
    for (const char* bad : {"sameuserproof-0-abc", "sameuserproof--abc", "sameuserproof-65536-abc", "sameuserproof-80-",
                            "sameuserproof-", "other-80-abc", "sameuserproof-8a-abc"})
        EXPECT_FALSE(tailnet::parse_proof_name(bad)) << bad;

    brek::testing::TempDir tmp;
    fs::create_directories(tmp.path() / "a");
    fs::create_directories(tmp.path() / "b");
    std::ofstream(tmp.path() / "a" / "sameuserproof-0-x");
    std::ofstream(tmp.path() / "b" / "sameuserproof-9000-tok");
    auto found = tailnet::find_proof({tmp.path() / "a", tmp.path() / "missing", tmp.path() / "b"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 9000);
}

TEST(Tailnet, StatusOverTheDaemonSocketDecodesChunksAndRefusals) {
    brek::testing::TempDir tmp;
    const std::string body =
        R"({"Peer":{"k1":{"PublicKey":"p1","HostName":"Studio","DNSName":"studio.tail.ts.net.","TailscaleIPs":["100.64.0.2",7],"Online":true,"Active":false},)"
        R"("k2":{"PublicKey":"","HostName":"skip"},"k3":{"PublicKey":"p3","HostName":"laptop","CurAddr":"1.2.3.4:41641","Online":false}}})";
    FakeDaemon ok(tmp.path() / "ok.sock", chunked("HTTP/1.1 200 OK", {body.substr(0, 40), body.substr(40)}));
    auto status = tailnet::status_at(ok.api());
    ASSERT_TRUE(status);
    auto peers = tailnet::parse_peers(*status);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].dns_name, "studio");
    EXPECT_EQ(peers[0].addresses, std::vector<std::string>{"100.64.0.2"});
    EXPECT_TRUE(peers[0].online);
    EXPECT_TRUE(peers[1].active);

    FakeDaemon refused(tmp.path() / "no.sock", "HTTP/1.1 401 Unauthorized\r\n\r\n");
    EXPECT_EQ(tailnet::open_at(refused.api(), "/x", 2).error().message, "local API refused: HTTP/1.1 401 Unauthorized");
    EXPECT_FALSE(tailnet::status_at(refused.api()));

    FakeDaemon bad(tmp.path() / "bad.sock", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    auto stream = tailnet::open_at(bad.api(), "/x", 2);
    ASSERT_TRUE(stream);
    char buf[16];
    EXPECT_EQ((*stream)->read(buf, sizeof buf).error().message, "bad chunk");

    // No daemon at all: not available, never an error that blocks anything.
    EXPECT_FALSE(tailnet::status_at(tailnet::LocalApi{tmp.path() / "absent.sock", 0, {}}));
}

TEST(Tailnet, WatchStreamGivesLinesThenTellsASilentDaemonApart) {
    brek::testing::TempDir tmp;
    std::string response = chunked("HTTP/1.1 200 OK", {"{\"NetMap\":{}}\n{\"Peers", "Changed\":{}}\n"});
    response.resize(response.size() - 5);  // no final chunk: the stream stays open
    FakeDaemon daemon(tmp.path() / "watch.sock", response, std::chrono::milliseconds(1500));
    auto stream = tailnet::open_at(daemon.api(), "/localapi/v0/watch-ipn-bus?mask=0", 1);
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ((*stream)->read_line().value(), std::optional<std::string>("{\"NetMap\":{}}"));
    EXPECT_EQ((*stream)->read_line().value(), std::optional<std::string>("{\"PeersChanged\":{}}"));
    // Nothing more within the read time-out: a kind the watcher waits through, not an end.
    auto silent = (*stream)->read_line();
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is(tailnet::Stream::ReadError::would_block)) << silent.error().message;
    // The daemon hangs up mid-body: an error that is not a time-out.
    auto gone = (*stream)->read_line();
    ASSERT_FALSE(gone);
    EXPECT_FALSE(gone.error().is(tailnet::Stream::ReadError::would_block)) << gone.error().message;
}

TEST(Tailnet, GenerationMovesOnlyWhenReachablePeersChange) {
    auto t = tailnet::Tailnet::detached();
    EXPECT_FALSE(t.peers());  // unknown before the first refresh
    auto status = [](bool studio_online, bool reversed) {
        nlohmann::json a = {{"PublicKey", "a"}, {"DNSName", "studio.x."}, {"Online", studio_online}};
        nlohmann::json b = {{"PublicKey", "b"}, {"DNSName", "mini.x."}, {"Online", true}};
        return nlohmann::json{{"Peer", reversed ? nlohmann::json{{"1", b}, {"2", a}} : nlohmann::json{{"1", a}, {"2", b}}}};
    };
    tailnet::refresh(t.inner(), status(true, false));
    const auto g = t.generation();
    ASSERT_TRUE(t.peers());
    tailnet::refresh(t.inner(), status(true, true));
    EXPECT_EQ(t.generation(), g);
    tailnet::refresh(t.inner(), status(false, true));
    EXPECT_EQ(t.generation(), g + 1);
    tailnet::refresh(t.inner(), std::nullopt);  // a failed query keeps the peers
    EXPECT_EQ(t.peers()->size(), 2u);
}

TEST(Discovery, NamesMatchByNeedleOrContainment) {
    discovery::Needles n;
    discovery::needles(n, "studio");
    discovery::needles(n, "studio.local");
    EXPECT_TRUE(discovery::matches({"Studio"}, n));
    EXPECT_TRUE(discovery::matches({"", "studio-2"}, n));
    EXPECT_FALSE(discovery::matches({"laptop"}, n));
    discovery::Needles tiny;
    discovery::needles(tiny, "ab");
    EXPECT_TRUE(discovery::matches({"AB"}, tiny));
    EXPECT_FALSE(discovery::matches({"abc-host"}, tiny));
    EXPECT_FALSE(discovery::matches({"studio"}, {}));
}

TEST(Discovery, CandidatesFromSshConfigAvahiAndTheTailnet) {
    discovery::Needles n;
    discovery::needles(n, "studio");
    const auto cfg = discovery::ssh_config_candidates(
        "Host studio\n  HostName 10.1.2.3\n  Port 2222\nHost *\n  User x\nHost studio-*\n  HostName studio-home\nHost laptop\n", n, 22);
    ASSERT_EQ(cfg.size(), 2u);
    EXPECT_EQ(cfg[0].host, "10.1.2.3");
    EXPECT_EQ(cfg[1].host, "studio-home");

    const auto avahi = discovery::avahi_candidates(
        "+;eth0;IPv4;Studio;_ssh._tcp;local\n"
        "-;eth0;IPv4;Studio\\032Old;_ssh._tcp;local\n"
        "+;eth0;IPv4;Laptop;_ssh._tcp;local\n"
        "=;eth0;IPv4;Studio;_ssh._tcp;local;Studio.local.;192.168.1.9;abc;\n"
        "=;eth0;IPv4;Laptop;_ssh._tcp;local;laptop.local;192.168.1.8;22;\n",
        n, 2200);
    ASSERT_EQ(avahi.size(), 1u);
    EXPECT_EQ(avahi[0], (discovery::Candidate{"Studio.local", "bonjour", 2200, true}));

    tailnet::Peer online{"k", "Studio", "", {"100.64.0.9"}, true, true};
    tailnet::Peer offline{"k2", "studio", "studio", {}, false, true};
    const auto t = discovery::tailnet_candidates({online, offline}, n, 22);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].host, "100.64.0.9");

    EXPECT_TRUE(discovery::shows_pinned_key("# c\nh ssh-ed25519 AAAA\n", {"ssh-ed25519 AAAA comment"}));
    EXPECT_FALSE(discovery::shows_pinned_key("h ssh-rsa BBBB\n", {"ssh-ed25519 AAAA"}));
}

TEST(Discovery, ProbesPreferMatchedAnsweringRoutesAndDropKnownHosts) {
    brek::testing::TempDir tmp;
    // Two listeners on loopback stand in for the machine's other addresses.
    auto listen_on = [](uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    };
    uint16_t port = 0;
    const int fd = listen_on(port);
    fs::create_directories(tmp.path() / ".ssh");
    std::ofstream(tmp.path() / ".ssh" / "config") << "Host studio-lan\n  HostName 127.0.0.1\nHost studio\n  HostName STUDIO.example\n";
    MachineConfig c;
    c.id = "studio";
    c.user = "u";
    c.endpoints = {{"studio.example", port}};
    tailnet::Peer unmatched{"k", "laptop", "localhost", {}, true, true};
    auto found = discovery::discover(c, tmp.path(), std::vector<tailnet::Peer>{unmatched}, std::nullopt,
                                     process::Deadline::after(6s));
    ASSERT_EQ(found.size(), 1u);  // the unmatched "localhost" answers too but is dropped
    EXPECT_EQ(found[0], (Endpoint{"127.0.0.1", port}));
    c.local = true;
    EXPECT_TRUE(discovery::discover(c, tmp.path(), std::vector<tailnet::Peer>{}, std::nullopt, process::Deadline::after(6s)).empty());
    ::close(fd);
}
