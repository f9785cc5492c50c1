#pragma once
// A loopback stand-in for the local turn-message model server: it listens on
// 127.0.0.1 (a free port), reads one request per connection, records it and
// answers a fixed reply, or answers nothing and keeps the connection open
// (a silent server), then closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brek::testing {

class TurnMsgStandIn {
public:
    // `answer` is the body after the headers; nothing makes the server silent for `silent_ms`.
    explicit TurnMsgStandIn(std::optional<std::string> answer, int silent_ms = 0)
        : m_answer(std::move(answer)), m_silent_ms(silent_ms) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("turn-message stand-in cannot listen");
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TurnMsgStandIn() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve() {
        while (!m_stop) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            // Headers, then Content-Length bytes of body.
            while (true) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
                const size_t head = got.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                const size_t at = got.find("Content-Length: ");
                const size_t want = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                if (got.size() >= head + 4 + want) break;
            }
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(got);
            }
            if (m_answer) {
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + *m_answer;
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else {
                for (int waited = 0; waited < m_silent_ms && !m_stop; waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::close(c);
        }
    }

    std::optional<std::string> m_answer;
    int m_silent_ms = 0;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace brek::testing
