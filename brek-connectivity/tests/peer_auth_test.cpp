#include "peer_auth/peer_auth.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brek::peer_auth::AuthErrorKind;
using brek::peer_auth::IpAddress;
using brek::peer_auth::Local;
using brek::peer_auth::Member;
using brek::peer_auth::Principal;
using brek::peer_auth::SocketAddress;
using json = nlohmann::json;

namespace {

IpAddress ip(const char* text) {
    auto parsed = IpAddress::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

SocketAddress addr(const char* text, uint16_t port) { return SocketAddress{ip(text), port}; }

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("brek-peer-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A connected loopback TCP pair: our accepted end, and the client end.
struct TcpPair {
    int accepted = -1;
    int client = -1;
    ~TcpPair() {
        if (accepted >= 0) ::close(accepted);
        if (client >= 0) ::close(client);
    }
};

int listen_loopback(int family, uint16_t* port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;  // dual stack: IPv4 callers arrive as ::ffff:127.0.0.1
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

int connect_v4(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child process that becomes `uid`, runs `connect_fn` and holds the
// connection open until the parent closes its end.
pid_t connect_as(uid_t uid, const std::function<int()>& connect_fn) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    const int fd = connect_fn();
    if (fd < 0) ::_exit(11);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::_exit(0);
}

// A stand-in for the Tailscale program: answers from files in its folder and
// logs every call (environment flag and arguments).
class FakeTailscale {
public:
    FakeTailscale() {
        program_ = dir_.path() / "tailscale";
        std::ofstream(program_) << "#!/bin/sh\n"
                                << "echo \"$TAILSCALE_BE_CLI $*\" >> '" << (dir_.path() / "calls").string() << "'\n"
                                << "if [ -f '" << (dir_.path() / "slow").string() << "' ]; then sleep 1; fi\n"
                                << "if [ -f '" << (dir_.path() / "fail").string() << "' ]; then exit 1; fi\n"
                                << "cat '" << dir_.path().string() << "/'\"$1\".json\n";
        fs::permissions(program_, fs::perms::owner_all);
        status = {{"BackendState", "Running"},
                  {"Self",
                   {{"TailscaleIPs", {"100.64.0.1", "fd7a:115c:a1e0::1"}},
                    {"UserID", 4242},
                    {"DNSName", "Studio.Tail-Net.ts.net."}}}};
        whois = {{"UserProfile", {{"ID", 4242}}},
                 {"Node",
                  {{"StableID", "nStable1"},
                   {"User", 4242},
                   {"MachineAuthorized", true},
                   {"Addresses", {"100.100.2.2/32", "fd7a:115c:a1e0::2/128"}},
                   {"Expired", false}}}};
        write();
        now_ = std::make_shared<std::atomic<int64_t>>(0);
    }

    void write() const {
        std::ofstream(dir_.path() / "status.json") << status.dump();
        std::ofstream(dir_.path() / "whois.json") << whois.dump();
    }
    void flag(const char* name) const { std::ofstream(dir_.path() / name) << ""; }
    void raw(const char* name, const char* text) const { std::ofstream(dir_.path() / name) << text; }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_.path() / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    brek::peer_auth::detail::Environment env() const {
        brek::peer_auth::detail::Environment e;
        e.programs = {(dir_.path() / "missing").string(), dir_.path().string(), program_.string()};
        auto now = now_;
        const auto base = std::chrono::steady_clock::now();
        e.now = [now, base] { return base + std::chrono::milliseconds(now->load()); };
        e.uid = ::geteuid();
        return e;
    }
    void advance(std::chrono::milliseconds by) { *now_ += by.count(); }

    json status, whois;

private:
    TempDir dir_;
    fs::path program_;
    std::shared_ptr<std::atomic<int64_t>> now_;
};

const SocketAddress kPeer = addr("100.100.2.2", 5555);
const SocketAddress kLocal = addr("100.64.0.1", 8460);

}  // namespace

// ---- addresses and pure decisions -------------------------------------------

TEST(PeerAuth, AddressRanges) {
    struct Case {
        const char* address;
        bool tailnet;
        bool loopback;
    };
    const Case cases[] = {
        {"100.64.0.1", true, false},       {"100.127.255.255", true, false}, {"100.128.0.1", false, false},
        {"100.63.255.255", false, false},  {"::ffff:100.100.1.1", true, false}, {"fd7a:115c:a1e0::5", true, false},
        {"fd7a:115c:a1e1::5", false, false}, {"127.0.0.1", false, true},     {"127.8.9.10", false, true},
        {"::1", false, true},              {"::ffff:127.0.0.1", false, true}, {"10.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brek::peer_auth::is_tailnet(ip(c.address)), c.tailnet) << c.address;
        EXPECT_EQ(ip(c.address).is_loopback(), c.loopback) << c.address;
    }
    EXPECT_EQ(addr("::1", 80).to_string(), "[::1]:80");
    EXPECT_EQ(addr("::ffff:127.0.0.1", 80).ip.canonical().to_string(), "127.0.0.1");
    EXPECT_FALSE(IpAddress::parse("100.64.0.1/32"));
}

TEST(PeerAuth, ListedIpComparesMappedFormsAndSkipsJunk) {
    EXPECT_TRUE(brek::peer_auth::listed_ip(json::array({7, "junk", "100.101.102.103/32"}), ip("100.101.102.103")));
    EXPECT_TRUE(brek::peer_auth::listed_ip(json::array({"::ffff:100.64.0.9"}), ip("100.64.0.9")));
    EXPECT_TRUE(brek::peer_auth::listed_ip(json::array({"100.64.0.9"}), ip("::ffff:100.64.0.9")));
    EXPECT_FALSE(brek::peer_auth::listed_ip(json::array(), ip("100.64.0.9")));
    EXPECT_FALSE(brek::peer_auth::listed_ip(json("100.64.0.9"), ip("100.64.0.9")));
    EXPECT_FALSE(brek::peer_auth::listed_ip(json::array({"100.64.0.10"}), ip("100.64.0.9")));
}

TEST(PeerAuth, OriginMustNameThisServerExactly) {
    const Principal local = Local{};
    const SocketAddress listener = addr("127.0.0.1", 8460);
    struct Case {
        std::optional<std::string_view> origin;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"HTTP://LOCALHOST:8460", true},
        {"https://127.0.0.1:8460", true},
        {"http://localhost:8460/", false},
        {"http://localhost", false},
        {"http://localhost:8461", false},
        {"ws://localhost:8460", false},
        {"http://evil.example:8460", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brek::peer_auth::allows_origin(local, c.origin, listener), c.allowed) << c.origin.value_or("<none>");
    }
    EXPECT_TRUE(brek::peer_auth::allows_origin(local, "http://[::1]:8460", addr("::1", 8460)));
    EXPECT_TRUE(brek::peer_auth::allows_origin(local, "http://localhost:8460", addr("::1", 8460)));

    const Principal member = Member{"n1", "studio.tail-net.ts.net", 7};
    const SocketAddress tail = addr("100.64.0.1", 8460);
    EXPECT_TRUE(brek::peer_auth::allows_origin(member, "https://studio.tail-net.ts.net:8460", tail));
    EXPECT_TRUE(brek::peer_auth::allows_origin(member, "http://studio:8460", tail));
    EXPECT_TRUE(brek::peer_auth::allows_origin(member, "http://100.64.0.1:8460", tail));
    EXPECT_FALSE(brek::peer_auth::allows_origin(member, "http://localhost:8460", tail));
    EXPECT_FALSE(brek::peer_auth::allows_origin(local, "http://studio:8460", tail));
}

// ---- loopback and Unix-socket callers -----------------------------------------

TEST(PeerAuthLoopback, SameUserTcpCallersAreLocal) {
    for (int family : {AF_INET, AF_INET6}) {
        uint16_t port = 0;
        const int listener = listen_loopback(family, &port);
        if (listener < 0 && family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(listener, 0);
        TcpPair pair;
        pair.client = connect_v4(port);
        ASSERT_GE(pair.client, 0);
        pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(pair.accepted, 0);
        auto who = brek::peer_auth::authorize_socket(pair.accepted);
        ASSERT_TRUE(who) << who.error().reason;
        EXPECT_TRUE(std::holds_alternative<Local>(*who));
    }
}

TEST(PeerAuthLoopback, TheCallingProcessAndItsEnvironmentAreFound) {
    uint16_t port = 0;
    const int listener = listen_loopback(AF_INET, &port);
    ASSERT_GE(listener, 0);
    // A child that connects and waits, started with its own environment.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = connect_v4(port);
        if (fd >= 0) ::fcntl(fd, F_SETFD, 0);  // kept across exec, as an agent's socket is its own
        const char byte = fd >= 0 ? '1' : '0';
        (void)::write(ready[1], &byte, 1);
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("5"), nullptr};
        char* const envp[] = {const_cast<char*>("BREK_SESSION_ID=57"), const_cast<char*>("OTHER=x"), nullptr};
        ::execve("/bin/sleep", argv, envp);
        ::_exit(127);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    // execve keeps the descriptor; wait until the new image is in place.
    for (int i = 0; i < 100 && brek::peer_auth::process_env(child, "BREK_SESSION_ID") != "57"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto pids = brek::peer_auth::socket_peer_pids(accepted);
    ASSERT_TRUE(pids) << pids.error();
    EXPECT_EQ(*pids, std::vector<pid_t>{child});
    EXPECT_EQ(brek::peer_auth::process_env(child, "BREK_SESSION_ID"), "57");
    EXPECT_FALSE(brek::peer_auth::process_env(child, "BREK_SESSION"));
    auto facts = brek::peer_auth::process_facts(child);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->parent, ::getpid());
    EXPECT_EQ(facts->uid, ::geteuid());
    EXPECT_GT(facts->start_ticks, 0u);

    // Its /proc folder held open finds the socket (first where it was last
    // seen) and the same facts; once the process is gone, nothing read
    // through the folder answers, whoever gets the id next.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    auto socket = brek::peer_auth::loopback_peer_socket(
        *brek::peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len),
        *brek::peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len));
    ASSERT_TRUE(socket) << socket.error();
    auto dir = brek::peer_auth::open_process_dir(child);
    ASSERT_TRUE(dir);
    const auto held = brek::peer_auth::socket_descriptor_in(*dir, socket->inode);
    ASSERT_TRUE(held);
    EXPECT_EQ(brek::peer_auth::socket_descriptor_in(*dir, socket->inode, *held), held);
    EXPECT_EQ(brek::peer_auth::socket_descriptor(child, socket->inode, 1000), held);
    EXPECT_EQ(brek::peer_auth::process_facts_in(*dir, child), facts);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(brek::peer_auth::socket_descriptor_in(*dir, socket->inode, *held));
    EXPECT_FALSE(brek::peer_auth::process_facts_in(*dir, child));
    ::close(*dir);
    ::close(accepted);
    EXPECT_FALSE(brek::peer_auth::process_facts(child));
}

TEST(PeerAuthLoopback, CallersThatCannotBeTracedOrBelongToOthersAreDenied) {
    // An address pair with no connection behind it cannot be traced to a user.
    for (auto [peer, local] : {std::pair{addr("127.0.0.1", 1), addr("127.0.0.1", 2)},
                               std::pair{addr("::ffff:127.0.0.1", 1), addr("::1", 2)}}) {
        auto who = brek::peer_auth::authorize(peer, local);
        ASSERT_FALSE(who);
        EXPECT_EQ(who.error().kind, AuthErrorKind::Denied);
        EXPECT_NE(who.error().reason.find("could not be traced"), std::string::npos) << who.error().reason;
    }
    EXPECT_EQ(brek::peer_auth::authorize(addr("127.0.0.1", 1), addr("100.100.1.1", 2)).error().kind, AuthErrorKind::Denied);

    // A real connection, judged for a user it does not belong to.
    uint16_t port = 0;
    const int listener = listen_loopback(AF_INET, &port);
    ASSERT_GE(listener, 0);
    TcpPair pair;
    pair.client = connect_v4(port);
    pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    sockaddr_storage p{}, l{};
    socklen_t pl = sizeof p, ll = sizeof l;
    ASSERT_EQ(::getpeername(pair.accepted, reinterpret_cast<sockaddr*>(&p), &pl), 0);
    ASSERT_EQ(::getsockname(pair.accepted, reinterpret_cast<sockaddr*>(&l), &ll), 0);
    const auto peer = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&p), pl);
    const auto local = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&l), ll);
    EXPECT_EQ(brek::peer_auth::loopback_peer_uid(peer, local).value(), ::geteuid());
    auto env = brek::peer_auth::detail::system_environment();
    env.uid = ::geteuid() + 1;
    auto who = brek::peer_auth::detail::authorize_with(peer, local, env);
    ASSERT_FALSE(who);
    EXPECT_EQ(who.error().kind, AuthErrorKind::Denied);
    EXPECT_NE(who.error().reason.find("belongs to another user (uid " + std::to_string(::geteuid()) + ")"),
              std::string::npos)
        << who.error().reason;
}

TEST(PeerAuthLoopback, OtherUsersProcessesAreRefusedOverTcpAndUnixSockets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
    constexpr uid_t kNobody = 65534;

    uint16_t port = 0;
    const int listener = listen_loopback(AF_INET, &port);
    ASSERT_GE(listener, 0);
    const pid_t tcp_child = connect_as(kNobody, [port] { return connect_v4(port); });
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    auto tcp = brek::peer_auth::authorize_socket(accepted);
    ::close(accepted);
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().kind, AuthErrorKind::Denied);
    EXPECT_NE(tcp.error().reason.find("another user (uid 65534)"), std::string::npos) << tcp.error().reason;

    // An abstract Unix socket has no file permissions, so only the peer check stands between.
    const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string name = "brek-peer-test-" + std::to_string(::getpid());
    std::memcpy(un.sun_path + 1, name.data(), name.size());
    const socklen_t un_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&un), un_len), 0);
    ASSERT_EQ(::listen(unix_listener, 4), 0);
    const pid_t unix_child = connect_as(kNobody, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&un), un_len) == 0 ? fd : -1;
    });
    const int unix_accepted = ::accept4(unix_listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(unix_listener);
    ASSERT_GE(unix_accepted, 0);
    auto over_unix = brek::peer_auth::authorize_socket(unix_accepted);
    ::close(unix_accepted);
    ASSERT_FALSE(over_unix);
    EXPECT_NE(over_unix.error().reason.find("unix-socket caller belongs to another user (uid 65534)"), std::string::npos);

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto same = brek::peer_auth::authorize_socket(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_TRUE(same && std::holds_alternative<Local>(*same));

    for (pid_t child : {tcp_child, unix_child}) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// ---- private-network members ---------------------------------------------------

TEST(PeerAuthTailnet, ConfirmedMemberAndTheCallsMade) {
    brek::peer_auth::detail::clear_cache();
    FakeTailscale ts;
    auto who = brek::peer_auth::detail::authorize_with(kPeer, kLocal, ts.env());
    ASSERT_TRUE(who) << who.error().reason;
    EXPECT_EQ(std::get<Member>(*who), (Member{"nStable1", "studio.tail-net.ts.net", 4242}));
    EXPECT_EQ(ts.calls(), (std::vector<std::string>{"1 status --json", "1 whois --json --proto=tcp 100.100.2.2:5555"}));

    // IPv6 members, and a peer seen through an IPv4-mapped address, are asked about in their plain form.
    brek::peer_auth::detail::clear_cache();
    auto v6 = brek::peer_auth::detail::authorize_with(addr("fd7a:115c:a1e0::2", 7), addr("fd7a:115c:a1e0::1", 8), ts.env());
    ASSERT_TRUE(v6) << v6.error().reason;
    brek::peer_auth::detail::clear_cache();
    auto mapped = brek::peer_auth::detail::authorize_with(addr("::ffff:100.100.2.2", 9), addr("::ffff:100.64.0.1", 8), ts.env());
    ASSERT_TRUE(mapped) << mapped.error().reason;
    const auto calls = ts.calls();
    EXPECT_EQ(calls.at(3), "1 whois --json --proto=tcp [fd7a:115c:a1e0::2]:7");
    EXPECT_EQ(calls.at(5), "1 whois --json --proto=tcp 100.100.2.2:9");

    // Outside the private range: refused before any program runs.
    const size_t before = ts.calls().size();
    EXPECT_EQ(brek::peer_auth::detail::authorize_with(addr("100.128.0.1", 1), addr("100.64.0.1", 2), ts.env()).error().kind,
              AuthErrorKind::Denied);
    EXPECT_EQ(ts.calls().size(), before);
}

TEST(PeerAuthTailnet, EveryIdentityCheckCanDeny) {
    struct Case {
        const char* name;
        std::function<void(json& status, json& whois)> change;
        bool allowed;
    };
    const Case cases[] = {
        {"stopped", [](json& s, json&) { s["BackendState"] = "Stopped"; }, false},
        {"local address not ours", [](json& s, json&) { s["Self"]["TailscaleIPs"] = {"100.64.0.2"}; }, false},
        {"no user", [](json& s, json&) { s["Self"]["UserID"] = 0; }, false},
        {"user as text", [](json& s, json&) { s["Self"]["UserID"] = "4242"; }, false},
        {"other profile", [](json&, json& w) { w["UserProfile"]["ID"] = 1; }, false},
        {"other node user", [](json&, json& w) { w["Node"]["User"] = 1; }, false},
        {"unauthorised", [](json&, json& w) { w["Node"]["MachineAuthorized"] = false; }, false},
        {"authorisation unsaid", [](json&, json& w) { w["Node"].erase("MachineAuthorized"); }, true},
        {"tagged", [](json&, json& w) { w["Node"]["Tags"] = {"tag:server"}; }, false},
        {"empty tags", [](json&, json& w) { w["Node"]["Tags"] = json::array(); }, true},
        {"null tags", [](json&, json& w) { w["Node"]["Tags"] = nullptr; }, true},
        {"expired", [](json&, json& w) { w["Node"]["Expired"] = true; }, false},
        {"expired as text", [](json&, json& w) { w["Node"]["Expired"] = "false"; }, false},
        {"jailed", [](json&, json& w) { w["Node"]["IsJailed"] = true; }, false},
        {"peer api only", [](json&, json& w) { w["Node"]["UnsignedPeerAPIOnly"] = 1; }, false},
        {"wireguard only", [](json&, json& w) { w["Node"]["IsWireGuardOnly"] = true; }, false},
        {"flags false", [](json&, json& w) { w["Node"]["IsJailed"] = false; w["Node"]["IsWireGuardOnly"] = false; }, true},
        {"peer address not the node's", [](json&, json& w) { w["Node"]["Addresses"] = {"100.100.2.3/32"}; }, false},
        {"no stable id", [](json&, json& w) { w["Node"]["StableID"] = ""; }, false},
        {"no dns name", [](json& s, json&) { s["Self"].erase("DNSName"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brek::peer_auth::detail::clear_cache();
        FakeTailscale ts;
        c.change(ts.status, ts.whois);
        ts.write();
        auto who = brek::peer_auth::detail::authorize_with(kPeer, kLocal, ts.env());
        if (c.allowed) {
            ASSERT_TRUE(who) << who.error().reason;
        } else {
            ASSERT_FALSE(who);
            EXPECT_EQ(who.error().kind, AuthErrorKind::Denied) << who.error().reason;
            EXPECT_EQ(who.error().debug(), "Denied");
        }
    }
}

TEST(PeerAuthTailnet, ProgramTroubleIsUnavailableNotDenied) {
    {
        brek::peer_auth::detail::clear_cache();
        FakeTailscale ts;
        ts.flag("fail");
        auto who = brek::peer_auth::detail::authorize_with(kPeer, kLocal, ts.env());
        ASSERT_FALSE(who);
        EXPECT_EQ(who.error().debug(), "Unavailable");
    }
    {
        brek::peer_auth::detail::clear_cache();
        FakeTailscale ts;
        ts.raw("whois.json", "{not json");
        auto who = brek::peer_auth::detail::authorize_with(kPeer, kLocal, ts.env());
        ASSERT_FALSE(who);
        EXPECT_EQ(who.error().kind, AuthErrorKind::Unavailable);
        EXPECT_EQ(who.error().reason, "tailscale whois gave unreadable JSON");
    }
    {
        brek::peer_auth::detail::Environment env = brek::peer_auth::detail::system_environment();
        env.programs = {"/nonexistent/tailscale"};
        auto who = brek::peer_auth::detail::authorize_with(kPeer, kLocal, env);
        ASSERT_FALSE(who);
        EXPECT_EQ(who.error().kind, AuthErrorKind::Unavailable);
        EXPECT_EQ(who.error().reason, "no tailscale program found");
    }
}

TEST(PeerAuthTailnet, MembersAreCachedForThirtySeconds) {
    brek::peer_auth::detail::clear_cache();
    FakeTailscale ts;
    const auto env = ts.env();
    ASSERT_TRUE(brek::peer_auth::detail::authorize_with(kPeer, kLocal, env));
    EXPECT_EQ(ts.calls().size(), 2u);
    ts.advance(29999ms);
    // Another connection of the same peer (new port) within 29 whole seconds.
    auto cached = brek::peer_auth::detail::authorize_with(SocketAddress{kPeer.ip, 6000}, kLocal, env);
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::get<Member>(*cached).stable_node_id, "nStable1");
    EXPECT_EQ(ts.calls().size(), 2u);
    ts.advance(1ms);
    ASSERT_TRUE(brek::peer_auth::detail::authorize_with(kPeer, kLocal, env));
    EXPECT_EQ(ts.calls().size(), 4u);

    // Denials are never cached.
    ts.whois["Node"]["Tags"] = {"tag:x"};
    ts.write();
    const SocketAddress other{ip("100.100.9.9"), 1};
    ts.whois["Node"]["Addresses"] = {"100.100.9.9"};
    ts.write();
    EXPECT_FALSE(brek::peer_auth::detail::authorize_with(other, kLocal, env));
    EXPECT_FALSE(brek::peer_auth::detail::authorize_with(other, kLocal, env));
    EXPECT_EQ(ts.calls().size(), 8u);
}

TEST(PeerAuthTailnet, AtMostFourLookupsRunAtOnce) {
    brek::peer_auth::detail::clear_cache();
    FakeTailscale ts;
    ts.flag("slow");
    const auto env = ts.env();
    std::vector<std::thread> threads;
    std::atomic<int> members{0}, unavailable{0};
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            auto who = brek::peer_auth::detail::authorize_with(SocketAddress{kPeer.ip, static_cast<uint16_t>(7000 + i)},
                                                               kLocal, env);
            if (who) ++members;
            else if (who.error().kind == AuthErrorKind::Unavailable) ++unavailable;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(members.load(), 4);
    EXPECT_EQ(unavailable.load(), 1);
}
