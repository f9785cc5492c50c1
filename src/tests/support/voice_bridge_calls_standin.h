#pragma once
// A loopback stand-in for the voice bridge's call and WhatsApp routes (the phone's
// routes are in voice_bridge_standin.h):
// POST /call/await (answers a set result, after an optional delay) and
// POST /whatsapp/send (answers a set status and body). Every request is kept.
// Any other route answers what a test scripted for it (script()), so a client
// can be shown the bridge's refusals, slowness and bodies that are not JSON.

#include "http_server/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brek::testing {

class VoiceBridgeStandin {
public:
    struct Seen {
        std::string target;
        std::string body;
        std::string method;
    };

    VoiceBridgeStandin() {
        http_server::Options options;
        options.name = "bridge-standin";
        auto server = http_server::Server::start(std::move(options), [this](const http_server::Request& r) {
            int status = 404;
            std::string body = "{\"error\":\"no such route\"}";
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back({r.target, r.body, r.method});
                if (auto it = m_scripted.find(r.method + " " + r.target); it != m_scripted.end()) {
                    status = it->second.status;
                    body = it->second.body;
                    delay = it->second.delay;
                } else if (r.target.ends_with("/call/await")) {
                    status = m_call_status;
                    body = m_call_body;
                    delay = m_delay;
                } else if (r.target.ends_with("/whatsapp/send")) {
                    status = m_send_status;
                    body = m_send_body;
                }
            }
            std::this_thread::sleep_for(delay);
            return http_server::Response::json(status, body);
        });
        EXPECT_TRUE(server) << server.error().message;
        if (server) m_server = std::move(*server);
    }
    ~VoiceBridgeStandin() {
        if (m_server) m_server->stop();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server ? m_server->port() : 0); }

    void answer_call(int status, std::string body, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(m_mutex);
        m_call_status = status;
        m_call_body = std::move(body);
        m_delay = delay;
    }
    void answer_send(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_send_status = status;
        m_send_body = std::move(body);
    }
    // What "<METHOD> <target>" answers from now on (target as sent, query included).
    void script(const std::string& route, int status, std::string body, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(m_mutex);
        m_scripted[route] = Scripted{status, std::move(body), delay};
    }
    // The requests to one target, in order.
    std::vector<Seen> seen_at(const std::string& target) {
        std::vector<Seen> out;
        for (auto& s : seen())
            if (s.target == target) out.push_back(s);
        return out;
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    struct Scripted {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    std::mutex m_mutex;
    std::map<std::string, Scripted> m_scripted;
    std::unique_ptr<http_server::Server> m_server;
    std::vector<Seen> m_seen;
    int m_call_status = 200;
    std::string m_call_body = "{\"result\":\"answered\"}";
    std::chrono::milliseconds m_delay{0};
    int m_send_status = 200;
    std::string m_send_body = "{\"wamid\":\"wamid.1\"}";
};

}  // namespace brek::testing
