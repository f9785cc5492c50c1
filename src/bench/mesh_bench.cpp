// The mesh hub's line protocol against a bare Asio line-echo server in the
// same run: ping round trips per second over 1 and 16 connections (goal: at
// least half the echo server's rate), and the time from an inbox insert to its
// row arriving at 1, 10 and 100 subscribed clients (goal: p99 under 10 ms at 100).

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "bench_registry.h"
#include "mesh_hub/mesh_hub.h"
#include "session_db/session_db.h"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// Reads up to and including one line feed (lines here are short).
bool read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
    }
}

// A bare line-echo server: one thread per connection, blocking Asio sockets.
class EchoServer {
public:
    EchoServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] {
            for (;;) {
                asio::ip::tcp::socket socket(m_io);
                boost::system::error_code ec;
                m_acceptor.accept(socket, ec);
                if (ec) return;
                std::thread([s = std::move(socket)]() mutable {
                    s.set_option(asio::ip::tcp::no_delay(true));
                    asio::streambuf buf;
                    boost::system::error_code e;
                    for (;;) {
                        size_t n = asio::read_until(s, buf, '\n', e);
                        if (e) return;
                        std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
                        buf.consume(n);
                        asio::write(s, asio::buffer(line), e);
                        if (e) return;
                    }
                }).detach();
            }
        });
    }
    ~EchoServer() {
        // Closing alone does not wake a thread blocked in accept.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_acceptor.close();
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// Round trips per second of {"type":"ping"} over `connections` clients for `seconds`.
double round_trips(uint16_t port, int connections, double seconds) {
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> clients;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < connections; ++c)
        clients.emplace_back([&] {
            int fd = connect_to(port);
            if (fd < 0) return;
            std::string buffer, line;
            const std::string ping = "{\"type\":\"ping\"}\n";
            uint64_t n = 0;
            while (Clock::now() < end) {
                if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) <= 0 || !read_line(fd, buffer, line)) break;
                ++n;
            }
            total += n;
            ::close(fd);
        });
    for (auto& t : clients) t.join();
    return double(total) / seconds;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    using namespace brek;
    const auto home = bench::RegistryHome::make("mesh_bench");
    if (!home) return 1;
    mesh::detail::set_background_services(false);
    if (auto started = mesh::start(0); !started) {
        fmt::print(stderr, "hub: {}\n", started.error().message);
        return 1;
    }
    const uint16_t hub = mesh::port();
    EchoServer echo;

    fmt::print("ping round trips per second (3 s each)\n");
    for (int connections : {1, 16}) {
        double base = round_trips(echo.port(), connections, 3);
        double ours = round_trips(hub, connections, 3);
        fmt::print("  {:2} connection(s): hub {:9.0f}/s  echo {:9.0f}/s  ratio {:.2f} (goal >= 0.50)\n", connections, ours,
                   base, ours / base);
    }

    // The real inbox's storing path, addressed to a session with a known tmux generation.
    agent_delivery::install_inbox_backend();
    auto db = session_db::memory_db();
    if (!db || !db->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status, "
                         "tmux_native_id, tmux_created_at, agent_kind) VALUES ('bench', 'local', strftime('%s','now'), "
                         "strftime('%s','now'), 'active', '$1', 1700000000, 'claude')")) {
        fmt::print(stderr, "cannot add the bench session\n");
        return 1;
    }
    fmt::print("inbox insert to arrival at every subscriber (200 rows)\n");
    for (int subscribers : {1, 10, 100}) {
        std::vector<int> fds;
        std::vector<std::string> buffers(static_cast<size_t>(subscribers), std::string());
        std::string line;
        for (int i = 0; i < subscribers; ++i) {
            int fd = connect_to(hub);
            std::string sub = "{\"type\":\"subscribe\",\"session\":\"bench\",\"machine\":\"local\",\"since_id\":1000000}\n";
            (void)::send(fd, sub.data(), sub.size(), MSG_NOSIGNAL);
            read_line(fd, buffers[size_t(i)], line);  // subscribed
            read_line(fd, buffers[size_t(i)], line);  // gap: the client is past the head
            fds.push_back(fd);
        }
        // Replays of rows from earlier rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (size_t i = 0; i < fds.size(); ++i) {
            char drain[65536];
            while (::recv(fds[i], drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            buffers[i].clear();
        }
        std::vector<double> latencies, inserts;
        for (int n = 0; n < 200; ++n) {
            agent_inbox::Message m;
            m.from_session = "user";
            m.from_machine = "local";
            m.to_session = "bench";
            m.to_machine = "local";
            m.body = "row " + std::to_string(n);
            m.kind = "message";
            auto t0 = Clock::now();
            auto id = agent_inbox::send(m);
            inserts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!id) {
                fmt::print(stderr, "send: {}\n", id.error().message);
                return 1;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!read_line(fds[i], buffers[i], line)) break;
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        fmt::print("  {:3} subscriber(s): p50 {:.2f} ms  p99 {:.2f} ms (goal p99 < 10 ms at 100); the durable insert "
                   "alone: p50 {:.2f} ms  p99 {:.2f} ms\n",
                   subscribers, bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.99), bench::percentile(inserts, 0.5),
                   bench::percentile(inserts, 0.99));
        for (int fd : fds) ::close(fd);
    }
    mesh::stop();
    return 0;
}
