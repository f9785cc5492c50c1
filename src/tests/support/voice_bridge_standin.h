#pragma once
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
    }
    ~VoiceBridgeStandin() {
        if (m_server) m_server->stop();
    }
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
