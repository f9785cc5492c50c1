#pragma once
// The mesh hub over real loopback TCP for one test: the hub started in this
// process on a free port (without the other modules' background services),
// line clients speaking its JSON, and the delivery world below it (private
// HOME, sessions.db, tmux server, the inbox's real storing path).

#include "mesh_hub/mesh_hub.h"

#include "delivery_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace brek::mesh {

using nlohmann::json;

// One client connection speaking lines.
class LineClient {
public:
    // `receive_buffer` shrinks the socket's receive buffer (a client that reads slowly fills up sooner).
    explicit LineClient(uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LineClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    bool send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    bool send(const std::string& line) { return send_raw(line + "\n"); }

    // The next line, or nothing when the hub closed or `ms` passed.
    std::optional<std::string> line(int ms = 5000) {
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, size_t(n));
        }
    }
    json reply(int ms = 5000) {
        auto l = line(ms);
        if (getenv("MESH_TEST_TRACE")) fprintf(stderr, "reply: %s\n", l ? l->substr(0, 300).c_str() : "(none)");
        return l ? json::parse(*l) : json::object();
    }
    // True when the hub closes the connection within `ms`.
    bool closed(int ms = 5000) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(m_fd, &c, 1, MSG_PEEK) <= 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

class MeshHubTest : public brek::test::DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // The watchdog's sweep would close this test's rows, whose names no
        // tmux session carries; the watchdog test runs its round itself.
        detail::set_watchdog_period(std::chrono::hours(1));
        detail::set_background_services(false);
        auto started = start(0);
        ASSERT_TRUE(started) << started.error().message;
        m_port = port();
    }
    void TearDown() override {
        stop();
        detail::reset_for_tests();
        DeliveryTest::TearDown();
    }

    int64_t insert(const std::string& to, const std::string& body, const std::string& kind = "message") {
        if (m_rows.insert(to).second) add_row(to, "$" + std::to_string(90 + m_rows.size()));
        auto id = send(to, body, kind);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(-1);
    }
    static MeshRequest req(const char* type, const Json& members = Json::object()) {
        auto r = make_request(type, members);
        EXPECT_TRUE(r) << r.error().message;
        return *r;
    }

    uint16_t m_port = 0;
    std::set<std::string> m_rows;
};

}  // namespace brek::mesh
