#pragma once
<<<<<<< HEAD
// A loopback stand-in for the voice bridge's routes that the phone uses, until
// the bridge itself lands: "/decision_answer" hands its JSON body to the
// decisions module's answer hook, "/alert_token" and "/voip_token" store the
// phone's device tokens in ~/.brek the way the bridge does (trimmed, lower
// case, 64 hex digits; written through a "json.tmp" file and a rename).

#include "base/paths.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "http_server/http_server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace brek::test {

class VoiceBridgeStandin {
public:
    VoiceBridgeStandin() {
        http_server::Options options;
        options.name = "voice-standin";
        auto started = http_server::Server::start(options, [](const http_server::Request& r) { return route(r); });
        if (started) m_server = std::move(*started);
=======
// A loopback stand-in for the voice bridge's routes the core calls:
// POST /call/await (answers a set result, after an optional delay) and
// POST /whatsapp/send (answers a set status and body). Every request is kept.

#include "http_server/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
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
                m_seen.push_back({r.target, r.body});
                if (r.target.ends_with("/call/await")) {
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
>>>>>>> scheduler
    }
    ~VoiceBridgeStandin() {
        if (m_server) m_server->stop();
    }
<<<<<<< HEAD
    bool running() const { return m_server != nullptr; }
    uint16_t port() const { return m_server ? m_server->port() : 0; }

private:
    static http_server::Response reply(int status, const nlohmann::json& body) {
        return http_server::Response::json(status, body.dump());
    }

    static http_server::Response route(const http_server::Request& r) {
        const nlohmann::json parsed = nlohmann::json::parse(r.body, nullptr, false);
        const nlohmann::json* body = parsed.is_discarded() ? nullptr : &parsed;
        if (r.target == "/decision_answer") {
            if (!body) return reply(400, {{"status", "bad_body"}});
            auto [status, answer] = decisions::http_answer(*body);
            return reply(status, answer);
        }
        if (r.target == "/alert_token" || r.target == "/voip_token") {
            std::string token;
            if (body && body->is_object() && body->contains("token") && (*body)["token"].is_string())
                token = text::ascii_lower(text::trim((*body)["token"].get<std::string>()));
            if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
                return reply(400, {{"status", "bad_token"}});
            const std::string env = body->value("env", "") == "sandbox" ? "sandbox" : "production";
            const char* home = std::getenv("HOME");
            if (!home) return reply(500, {{"status", "no_home"}});
            const auto dir = std::filesystem::path(home) / ".brek";
            std::filesystem::create_directories(dir);
            const auto file = dir / (r.target == "/alert_token" ? "alert_tokens.json" : "voip_tokens.json");
            nlohmann::json tokens = nlohmann::json::object();
            if (auto text = paths::read_file(file))
                if (auto v = nlohmann::json::parse(*text, nullptr, false); v.is_object()) tokens = std::move(v);
            tokens[token] = env;
            const auto tmp = std::filesystem::path(file.string() + ".tmp");
            if (!paths::write_atomic(tmp, tokens.dump(), 0600)) return reply(500, {{"status", "failed"}});
            std::filesystem::rename(tmp, file);
            return reply(200, {{"status", "ok"}});
        }
        return reply(404, {{"status", "no_route"}});
    }

    std::unique_ptr<http_server::Server> m_server;
};

}  // namespace brek::test
=======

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
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<http_server::Server> m_server;
    std::vector<Seen> m_seen;
    int m_call_status = 200;
    std::string m_call_body = "{\"result\":\"answered\"}";
    std::chrono::milliseconds m_delay{0};
    int m_send_status = 200;
    std::string m_send_body = "{\"wamid\":\"wamid.1\"}";
};

}  // namespace brek::testing
>>>>>>> scheduler
