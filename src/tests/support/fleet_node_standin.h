#pragma once
// A stand-in for this computer's fleet node: it listens on a control socket,
// takes one JSON line per connection and answers one line, as the real node
// does. Two kinds of use:
//  - a responder chosen by the test answers each envelope (or closes, or
//    stalls), for the fleet link's own tests;
//  - as a link between two core instances: an envelope "to" a member's key is
//    handed to that member's stand-in (its control socket), which posts it to
//    its own computer's tool server with the sending computer's name in
//    X-Brek-Origin-Machine, as the real node vouches for the peer it heard.
// It can refuse, stall, close without answering, or omit the HTTP status.

#include "base/base64.h"
#include "tests/http_probe.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brek::testing {

class FleetNodeStandin {
public:
    enum class Mode { Link, Refuse, Stall, Close, OmitStatus };
    // A reply line for an envelope; none closes the connection without a word.
    using Responder = std::function<std::optional<std::string>(const nlohmann::json& envelope)>;

    FleetNodeStandin(std::filesystem::path socket_path, std::string name, uint16_t mcp_port = 0)
        : m_path(std::move(socket_path)), m_name(std::move(name)), m_mcp_port(mcp_port) {
        std::filesystem::create_directories(m_path.parent_path());
        std::filesystem::remove(m_path);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 64) == 0;
        m_thread = std::thread([this] { serve(); });
    }
    ~FleetNodeStandin() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
        std::lock_guard lock(m_mu);
        for (auto& t : m_workers)
            if (t.joinable()) t.join();
    }
    bool listening() const { return m_ok; }

    // The member with this key is reached through the stand-in at that control socket.
    void link(const std::string& key, std::filesystem::path peer_socket) {
        std::lock_guard lock(m_mu);
        m_links[key] = std::move(peer_socket);
    }
    void set_mode(Mode mode) { m_mode = mode; }
    void set_responder(Responder responder) {
        std::lock_guard lock(m_mu);
        m_responder = std::move(responder);
    }
    void set_mcp_port(uint16_t port) { m_mcp_port = port; }
    std::vector<nlohmann::json> envelopes() const {
        std::lock_guard lock(m_mu);
        return m_envelopes;
    }

    // One request line to a control socket and its answer line (empty when none).
    static std::string exchange(const std::filesystem::path& socket, const std::string& line, int timeout_ms = 30000) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            http_send_all(fd, line + "\n");
            out = read_line(fd, timeout_ms);
        }
        ::close(fd);
        return out;
    }

private:
    static std::string read_line(int fd, int timeout_ms) {
        std::string line;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return line;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return line;
            line.append(buf, static_cast<size_t>(n));
            if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
        }
    }

    void serve() {
        while (!m_stop) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (m_stop) return;
                continue;
            }
            std::lock_guard lock(m_mu);
            m_workers.emplace_back([this, c] {
                answer(c);
                ::close(c);
            });
        }
    }

    void answer(int c) {
        const std::string line = read_line(c, 5000);
        nlohmann::json envelope = nlohmann::json::parse(line, nullptr, false);
        if (envelope.is_discarded()) {
            reply(c, R"({"ok":false,"error":"request must be one JSON line"})");
            return;
        }
        Responder responder;
        {
            std::lock_guard lock(m_mu);
            m_envelopes.push_back(envelope);
            responder = m_responder;
        }
        if (responder) {
            if (auto out = responder(envelope)) reply(c, *out);
            return;
        }
        if (envelope.value("kind", "") == "peer") {
            reply(c, post_here(envelope));
            return;
        }
        switch (m_mode.load()) {
            case Mode::Refuse:
                reply(c, R"({"ok":false,"error":"no session with that peer"})");
                return;
            case Mode::Stall:
                while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            case Mode::Close:
                return;
            case Mode::OmitStatus:
                reply(c, R"({"ok":true,"reply":{"error":"no tool server behind this node"}})");
                return;
            case Mode::Link:
                break;
        }
        std::filesystem::path peer;
        {
            std::lock_guard lock(m_mu);
            auto it = m_links.find(envelope.value("to", ""));
            if (it == m_links.end()) {
                reply(c, R"({"ok":false,"error":"no such member"})");
                return;
            }
            peer = it->second;
        }
        nlohmann::json hop = {{"kind", "peer"}, {"from", m_name}, {"envelope", envelope}};
        const std::string answer = exchange(peer, hop.dump(), 120000);
        if (answer.empty()) return;  // the far side went away: say nothing, as a dead link does
        reply(c, answer);
    }

    // The far end of a link: the request posted to this computer's tool server.
    std::string post_here(const nlohmann::json& hop) {
        const nlohmann::json& http = hop["envelope"]["payload"]["http"];
        auto body = base64::decode(http.value("body_b64", ""));
        std::string headers;
        for (const auto& h : http["headers"]) {
            const std::string name = h[0].get<std::string>();
            // The node says who sent the call: the member it heard it from.
            const std::string value = name == "X-Brek-Origin-Machine" ? hop.value("from", "") : h[1].get<std::string>();
            if (name != "Content-Type") headers += name + ": " + value + "\r\n";
        }
        const HttpAnswer a = http_post(m_mcp_port, "/mcp", body ? *body : "", headers);
        nlohmann::json r = nlohmann::json::object();
        if (a.status != 0) r["status"] = a.status;
        r["body_b64"] = base64::encode(a.body);
        return nlohmann::json{{"ok", true}, {"reply", r}}.dump();
    }

    static void reply(int c, const std::string& line) { http_send_all(c, line + "\n"); }

    std::filesystem::path m_path;
    std::string m_name;
    std::atomic<uint16_t> m_mcp_port;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<Mode> m_mode{Mode::Link};
    mutable std::mutex m_mu;
    std::map<std::string, std::filesystem::path> m_links;
    Responder m_responder;
    std::vector<nlohmann::json> m_envelopes;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

}  // namespace brek::testing
