#pragma once
// The voice bridge: one live voice session (the channel) and the voice floor
// (the one owner allowed to speak), kept in memory and served over loopback
// HTTP to this Unix user only. Six paths:
//   GET  /session          the live session, or {"active":false,"target":..}
//   GET  /floor            the floor: mode, owner, owner_ref, voice_machine
//   POST /session/start    {"owner"}: asks the host to open voice for it
//   POST /speak            {"owner","text","origin"}: plays a line for the holder
//   POST /session/end      {"owner","force"}: ends the live session
//   POST /floor/release    {"owner"}: the holder gives the floor back
// The host (the application) opens voice and plays lines through its hooks;
// it changes the floor through the methods below.

#include "base/error.h"
#include "http_server/http_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brek::voice_bridge {

struct Host {
    // Opens voice for an owner (the host's client then joins); false: it cannot.
    // None: /session/start answers 503 "no_opener".
    std::function<bool(const std::string& owner)> voice_open;
    // Plays a line; none: the line is only kept in spoken().
    std::function<void(const std::string& owner, const std::string& text, const std::optional<std::string>& origin)>
        speak;
    // An owner's fleet-wide reference; none when it has none.
    std::function<std::optional<std::string>(const std::string& owner)> owner_to_ref;
};

struct Options {
    uint16_t port = 0;          // 0: any free port
    std::string machine_name;   // this Mac's fleet name (empty: not in a fleet)
    Host host;
};

struct Spoken {
    std::string owner;
    std::string text;
    std::optional<std::string> origin;
};

class Bridge {
public:
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    static Result<std::unique_ptr<Bridge>> start(Options options);
    void stop();
    uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;

    // The host's side of the floor and the channel.
    void set_mode(bool on);
    void grant(const std::string& owner);
    void set_voice_machine(std::optional<std::string> machine);
    // Registers the live session (what the host's client joining does).
    std::string open_session(const std::string& owner, const std::string& source = "Mac", bool media_live = true);
    std::vector<Spoken> spoken() const;

    // One request, as the server routes it.
    http_server::Response handle(const http_server::Request& request);

private:
    explicit Bridge(Options options);

    struct Session {
        std::string id;
        std::string owner;
        std::string source;
        bool media_live = false;
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point active;
    };

    nlohmann::json session_status();
    nlohmann::json floor_status();
    http_server::Response session_start(const nlohmann::json& body);
    http_server::Response session_end(const nlohmann::json& body);
    http_server::Response speak(const nlohmann::json& body);
    http_server::Response floor_release(const nlohmann::json& body);
    // Lets the floor go when `owner` holds it; true when it did.
    bool release_floor_locked(const std::string& owner);
    std::optional<std::string> remote_voice_machine_locked() const;

    Options m_options;
    std::unique_ptr<http_server::Server> m_server;
    mutable std::mutex m_mutex;
    bool m_mode = false;
    std::optional<std::string> m_floor_owner;
    std::optional<std::string> m_voice_machine;
    int64_t m_at_ms = 0;
    std::optional<Session> m_session;
    std::string m_target = "operator";
    int64_t m_next_session = 1;
    std::vector<Spoken> m_spoken;
};

}  // namespace brek::voice_bridge
