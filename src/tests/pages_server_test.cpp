#include "pages_server/pages_server.h"

#include "support/temp_home.h"
#include "tests/http_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace brek;
using namespace brek::pages_server;
using namespace std::chrono_literals;

namespace {

// The whole answer as text; "refused" when nothing listens.
std::string ask(uint16_t port, std::string_view request) {
    const int fd = brek::testing::http_connect(port);
    if (fd < 0) return "refused";
    brek::testing::http_send_all(fd, request);
    const auto answer = brek::testing::http_read_answer(fd);
    return answer.status ? answer.head + "\r\n\r\n" + answer.body : "";
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

}  // namespace

TEST(PagesServerControl, NamesAndUrls) {
    const auto addr = pages_core::bind_addr({"100.101.2.3"}, kPort);
    ASSERT_TRUE(addr);
    EXPECT_EQ(url_for("Box.Tail1.TS.net.", *addr), "http://box.tail1.ts.net:8490/");
    EXPECT_EQ(url_for("", *addr), "http://100.101.2.3:8490/");
    EXPECT_EQ(host_names("Box.Tail1.TS.net.", addr->ip),
              (std::vector<std::string>{"100.101.2.3", "box", "box.tail1.ts.net"}));
    EXPECT_EQ(host_names("solo", addr->ip), (std::vector<std::string>{"100.101.2.3", "solo", "solo"}));
    EXPECT_EQ(host_names("", addr->ip), std::vector<std::string>{"100.101.2.3"});
    // Two loopback ends are this machine, never a device of the owner's network.
    const auto lo = peer_auth::SocketAddress{peer_auth::IpAddress::v4(127, 0, 0, 1), 5000};
    EXPECT_NE(who(lo, lo), Peer::authorised);
    const auto outsider = peer_auth::SocketAddress{peer_auth::IpAddress::v4(192, 168, 1, 9), 5000};
    EXPECT_EQ(who(outsider, lo), Peer::refused);
}

TEST(PagesServerControl, SwitchingOffClosesAndOnServesAgain) {
    brek::testing::TempHome home;
    std::atomic<bool> on{true}, running_net{false}, stop{false};
    std::atomic<uint16_t> port{0};
    std::atomic<int> bound_to_tailnet_address{0};

    Services s;
    s.enabled = [&] { return on.load(); };
    s.status = [&]() -> std::optional<nlohmann::json> {
        return nlohmann::json{{"BackendState", running_net ? "Running" : "Stopped"},
                              {"Self", {{"TailscaleIPs", {"fd7a:115c:a1e0::5", "100.100.7.8"}}, {"DNSName", "Box.tail1.ts.net."}}}};
    };
    // The test cannot own a private-network address: it checks the address
    // asked for and listens on loopback instead.
    s.listen = [&](const peer_auth::SocketAddress& a) {
        if (a.to_string() == "100.100.7.8:8490") ++bound_to_tailnet_address;
        const int fd = listen_on({peer_auth::IpAddress::v4(127, 0, 0, 1), 0});
        sockaddr_in got{};
        socklen_t len = sizeof got;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
        port = ntohs(got.sin_port);
        return fd;
    };
    s.who = [](const auto&, const auto&) { return true; };
    s.pages.get = [](int64_t) { return std::optional<pages_core::Entry>{}; };
    s.pages.all = [] { return std::vector<pages_core::Entry>{}; };
    s.pages.set_tags = [](int64_t, const auto&) { return false; };
    s.pause = 50ms;
    s.switch_refresh = 100ms;
    std::thread control([&] {
        while (!stop) control_pass(s);
    });

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(url(), std::nullopt);  // the network is not up yet
    running_net = true;
    ASSERT_TRUE(eventually([] { return url().has_value(); }));
    EXPECT_EQ(url(), "http://box.tail1.ts.net:8490/");
    EXPECT_EQ(bound_to_tailnet_address.load(), 1);
    const std::string get = "GET / HTTP/1.1\r\nHost: box:8490\r\n\r\n";
    EXPECT_EQ(ask(port, get).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(ask(port, "GET / HTTP/1.1\r\nHost: box:8491\r\n\r\n").substr(0, 12), "HTTP/1.1 421");

    const uint16_t first_port = port;
    on = false;
    ASSERT_TRUE(eventually([] { return !url().has_value(); }));
    EXPECT_EQ(ask(first_port, get), "refused");

    on = true;
    ASSERT_TRUE(eventually([] { return url().has_value(); }));
    EXPECT_EQ(ask(port, get).substr(0, 15), "HTTP/1.1 200 OK");

    stop = true;
    on = false;
    control.join();
    EXPECT_EQ(url(), std::nullopt);
}
