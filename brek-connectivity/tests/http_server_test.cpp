// The shared loopback HTTP server: one request per connection, the size cap,
// the arrival deadline, the admission hook, handlers running side by side,
// and nothing left open behind callers that go away.

#include "http_server/http_server.h"
#include "tests/http_probe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace brek::http_server {
namespace {

using testing::http_raw;

std::unique_ptr<Server> serve(Options options, Handler handler) {
    auto server = Server::start(std::move(options), std::move(handler));
    EXPECT_TRUE(server) << (server ? "" : server.error().message);
    return server ? std::move(*server) : nullptr;
}

Response echo(const Request& r) {
    return Response::json(200, r.method + " " + r.target + " " + r.header("X-Thing").value_or("-") + " " + r.body);
}

TEST(HttpServer, ServesThisUsersLoopbackCallers) {
    auto server = serve({}, &echo);
    auto a = testing::http_post(server->port(), "/x?y=1", "hello", "x-thing:  v \r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "POST /x?y=1 v hello");
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
}

TEST(HttpServer, AdmissionHookAnswersInsteadOfTheHandler) {
    Options options;
    options.admit = [](const Request& r) -> std::optional<Response> {
        if (r.header("X-Thing") == "no") return Response::json(403, "{\"error\":\"no\"}");
        return std::nullopt;
    };
    std::atomic<int> handled{0};
    auto server = serve(options, [&](const Request& r) {
        ++handled;
        return echo(r);
    });
    EXPECT_EQ(testing::http_post(server->port(), "/", "", "X-Thing: no\r\n").status, 403);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(testing::http_post(server->port(), "/", "", "X-Thing: yes\r\n").status, 200);
}

TEST(HttpServer, SizeCapMalformedFramingAndStalls) {
    Options options;
    options.max_request_bytes = 1000;
    options.read_timeout = std::chrono::milliseconds(300);
    auto server = serve(options, &echo);
    const uint16_t port = server->port();
    EXPECT_EQ(testing::http_post(port, "/", std::string(500, 'a')).status, 200);
    EXPECT_EQ(testing::http_post(port, "/", std::string(2000, 'a')).status, 413);
    // A declared length beyond the cap is refused before the body is read.
    EXPECT_EQ(http_raw(port, "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n").status, 413);
    EXPECT_EQ(http_raw(port, "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n").status, 400);
    EXPECT_EQ(http_raw(port, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n").status, 400);
    EXPECT_EQ(http_raw(port, "garbage\r\n\r\n").status, 400);

    // A caller that stalls is cut without an answer, and others are served meanwhile.
    const auto start = std::chrono::steady_clock::now();
    const int stalled = testing::http_connect(port);
    testing::http_send_all(stalled, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(testing::http_post(port, "/", "x").status, 200);
    EXPECT_EQ(testing::http_read_answer(stalled).status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(HttpServer, SlowHandlersDoNotHoldUpOthersAndCallersGoneLeaveNothingOpen) {
    Options options;
    options.threads = 4;
    auto server = serve(options, [](const Request& r) {
        if (r.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return Response::json(200, r.target);
    });
    const uint16_t port = server->port();
    std::thread slow([&] { EXPECT_EQ(testing::http_post(port, "/slow", "").body, "/slow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::http_post(port, "/fast", "").body, "/fast");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    slow.join();

    for (int i = 0; i < 30; ++i) {
        const int fd = testing::http_connect(port);
        testing::http_send_all(fd, "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\nab");
        ::close(fd);
    }
    for (int i = 0; i < 100 && server->open_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->open_connections(), 0u);
    server->stop();
    EXPECT_EQ(testing::http_connect(port), -1);
}

}  // namespace
}  // namespace brek::http_server
