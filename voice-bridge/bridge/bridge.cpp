#include "bridge/bridge.h"

#include "base/log.h"
#include "base/text.h"
#include "floor/floor.h"

#include <fmt/format.h>

namespace brek::voice_bridge {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using http_server::Response;

constexpr std::string_view kLog = "voice_bridge";
constexpr std::string_view kRefusedHint =
    "the user chooses whom to talk to: ask with await_human or report with notify_user; you get [voice:granted] when "
    "the user calls on you";

Response answer(int status, const json& body) {
    return Response::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response unprocessable(std::string reason) {
    Response r;
    r.status = 422;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(reason);
    return r;
}

int64_t seconds_since(Clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
    return s > 0 ? s : 0;
}

int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request body as an object whose listed text fields are texts: the
// refusal otherwise (a body is never half read).
std::optional<Response> check_body(const json& body, std::initializer_list<std::string_view> required) {
    if (!body.is_object()) return unprocessable("the body is not a JSON object");
    for (auto key : required) {
        auto it = body.find(key);
        if (it == body.end()) return unprocessable(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return unprocessable(fmt::format("`{}`: invalid type, expected a string", key));
    }
    return std::nullopt;
}

}  // namespace

Bridge::Bridge(Options options) : m_options(std::move(options)) {}

Bridge::~Bridge() { stop(); }

Result<std::unique_ptr<Bridge>> Bridge::start(Options options) {
    std::unique_ptr<Bridge> bridge(new Bridge(std::move(options)));
    http_server::Options server;
    server.port = bridge->m_options.port;
    server.name = "voice-bridge";
    server.max_request_bytes = 1024 * 1024;
    // Default admission: loopback processes of this Unix user only.
    Bridge* self = bridge.get();
    bridge->m_server = BREK_TRY(http_server::Server::start(server, [self](const http_server::Request& r) {
        return self->handle(r);
    }));
    log::info(kLog, "voice bridge: listening on 127.0.0.1:{}", bridge->m_server->port());
    return bridge;
}

void Bridge::stop() {
    if (m_server) m_server->stop();
}

uint16_t Bridge::port() const { return m_server ? m_server->port() : 0; }

std::string Bridge::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Bridge::set_mode(bool on) {
    std::lock_guard lock(m_mutex);
    m_mode = on;
    m_at_ms = unix_ms();
}

void Bridge::grant(const std::string& owner) {
    std::lock_guard lock(m_mutex);
    m_floor_owner = text::trim(owner);
    m_at_ms = unix_ms();
}

void Bridge::set_voice_machine(std::optional<std::string> machine) {
    std::lock_guard lock(m_mutex);
    m_voice_machine = std::move(machine);
    m_at_ms = unix_ms();
}

std::string Bridge::open_session(const std::string& owner, const std::string& source, bool media_live) {
    std::lock_guard lock(m_mutex);
    Session s;
    s.id = fmt::format("vs-{}", m_next_session++);
    s.owner = text::trim(owner);
    s.source = source;
    s.media_live = media_live;
    s.started = s.active = Clock::now();
    m_session = s;
    return s.id;
}

std::vector<Spoken> Bridge::spoken() const {
    std::lock_guard lock(m_mutex);
    return m_spoken;
}

std::optional<std::string> Bridge::remote_voice_machine_locked() const {
    if (!m_voice_machine || m_voice_machine->empty()) return std::nullopt;
    if (!m_options.machine_name.empty() && text::ascii_lower(*m_voice_machine) == text::ascii_lower(m_options.machine_name))
        return std::nullopt;
    return m_voice_machine;
}

bool Bridge::release_floor_locked(const std::string& owner) {
    if (!m_floor_owner || !floor::same_owner(*m_floor_owner, owner)) return false;
    m_floor_owner.reset();
    m_at_ms = unix_ms();
    return true;
}

json Bridge::session_status() {
    std::lock_guard lock(m_mutex);
    json out = json::object();
    out["target"] = m_target;
    if (!m_session) {
        out["active"] = false;
        return out;
    }
    const Session& s = *m_session;
    const int64_t uptime = seconds_since(s.started);
    out["active"] = true;
    out["session_id"] = s.id;
    out["owner"] = s.owner;
    out["owner_label"] = s.owner;
    out["source"] = s.source;
    out["tmux_name"] = s.owner.substr(0, s.owner.find('@'));
    out["idle_seconds"] = seconds_since(s.active);
    out["uptime_seconds"] = uptime;
    out["media_live"] = s.media_live;
    out["peer"] = s.media_live ? "live" : (uptime < 8 ? "connecting" : "down");
    out["floor_owner"] = m_floor_owner ? json(*m_floor_owner) : json(nullptr);
    return out;
}

json Bridge::floor_status() {
    std::optional<std::string> owner;
    json out = json::object();
    {
        std::lock_guard lock(m_mutex);
        owner = m_floor_owner;
        out["mode"] = m_mode;
        out["owner"] = owner ? json(*owner) : json(nullptr);
        out["voice_machine"] = m_voice_machine ? json(*m_voice_machine) : json(nullptr);
        out["queue_len"] = 0;
        out["at_ms"] = m_at_ms;
    }
    // The host is asked without the lock held: it may read the registry.
    std::optional<std::string> ref;
    if (owner && m_options.host.owner_to_ref) ref = m_options.host.owner_to_ref(*owner);
    out["owner_ref"] = ref ? json(*ref) : json(nullptr);
    return out;
}

Response Bridge::session_start(const json& body) {
    if (auto refused = check_body(body, {"owner"})) return *refused;
    const std::string owner = text::trim(body["owner"].get<std::string>());
    std::optional<std::string> handed_off_from;
    {
        std::lock_guard lock(m_mutex);
        if (auto remote = remote_voice_machine_locked())
            return answer(200, {{"status", "remote"}, {"voice_machine", *remote}});
        if (m_session) {
            if (floor::same_owner(m_session->owner, owner) && m_session->media_live)
                return answer(200, {{"status", "already_open"}, {"owner", m_session->owner},
                                    {"session_id", m_session->id}});
            if (m_session->source != "Mac") {
                log::info(kLog, "session/start owner={}: the call is on {} (holder={}), kept there; dictation {} -> {}",
                          owner, m_session->source, m_session->owner, m_target, owner);
                m_target = owner;
                return answer(200, {{"status", "on_device"}, {"source", m_session->source},
                                    {"owner", m_session->owner}, {"session_id", m_session->id}});
            }
            handed_off_from = m_session->owner;
            m_session.reset();
        }
    }
    const bool opened = m_options.host.voice_open && m_options.host.voice_open(owner);
    if (!opened)
        return answer(503, {{"status", "no_opener"},
                            {"hint", "voice-bridge has no voice_open callback registered (host app not running?)"}});
    return answer(200, {{"status", "opening"}, {"owner", owner},
                        {"handed_off_from", handed_off_from ? json(*handed_off_from) : json(nullptr)}});
}

Response Bridge::session_end(const json& body) {
    if (auto refused = check_body(body, {"owner"})) return *refused;
    const auto force_it = body.find("force");
    if (force_it != body.end() && !force_it->is_boolean() && !force_it->is_null())
        return unprocessable("`force`: invalid type, expected a boolean");
    const bool force = force_it != body.end() && force_it->is_boolean() && force_it->get<bool>();
    const std::string caller = body["owner"].get<std::string>();

    std::lock_guard lock(m_mutex);
    if (!m_session) return answer(200, {{"status", "no_session"}});
    const Session s = *m_session;
    const bool mine = floor::same_owner(s.owner, caller);
    const bool holder = m_floor_owner && !text::trim(*m_floor_owner).empty();
    const bool caller_holds = holder && floor::same_owner(*m_floor_owner, caller);
    const bool stale = !s.media_live && seconds_since(s.started) > 7;
    bool by_floor_holder = false;
    bool forced = false;
    if (mine) {
    } else if (holder && stale && caller_holds) {
        by_floor_holder = true;
        log::info(kLog, "Voice end by the floor holder: caller={} ended the pill owned by {} (session={}, media_live={})",
                  caller, s.owner, s.id, s.media_live);
    } else if (force) {
        forced = true;
        log::warn(kLog, "Voice FORCED END: caller={} ended the channel held by {} (session={}, media_live={})", caller,
                  s.owner, s.id, s.media_live);
    } else {
        return answer(403, {{"status", "not_owner"},
                            {"owner", s.owner},
                            {"hint", "resend with {\"force\":true} to end a session you do not own; the holder is "
                                     "told and the act is logged"}});
    }
    m_session.reset();
    if (!release_floor_locked(caller) && !mine) (void)release_floor_locked(s.owner);
    return answer(200, {{"status", "ended"},
                        {"owner", s.owner},
                        {"forced", forced},
                        {"by_floor_holder", by_floor_holder},
                        {"floor_next", nullptr}});
}

Response Bridge::speak(const json& body) {
    if (auto refused = check_body(body, {"owner", "text"})) return *refused;
    const std::string owner = text::trim(body["owner"].get<std::string>());
    const std::string line = body["text"].get<std::string>();
    std::optional<std::string> origin;
    if (auto it = body.find("origin"); it != body.end() && it->is_string()) origin = it->get<std::string>();
    {
        std::lock_guard lock(m_mutex);
        if (!m_mode && !m_session)
            return answer(409, {{"status", "voice_mode_off"}, {"hint", "Voice Mode is off; report with notify_user"}});
        const bool holds_floor = m_mode && m_floor_owner && floor::same_owner(*m_floor_owner, owner);
        const bool holds_channel = m_session && floor::same_owner(m_session->owner, owner);
        if (!holds_floor && !holds_channel) return answer(409, {{"status", "no_floor"}, {"hint", kRefusedHint}});
        if (m_session && holds_channel) m_session->active = Clock::now();
        m_spoken.push_back({owner, line, origin});
    }
    if (m_options.host.speak) m_options.host.speak(owner, line, origin);
    return answer(200, {{"status", "speaking"}});
}

Response Bridge::floor_release(const json& body) {
    if (auto refused = check_body(body, {"owner"})) return *refused;
    std::lock_guard lock(m_mutex);
    const bool released = release_floor_locked(text::trim(body["owner"].get<std::string>()));
    return answer(200, {{"status", released ? "released" : "not_owner"},
                        {"next", nullptr},
                        {"floor_owner", m_floor_owner ? json(*m_floor_owner) : json(nullptr)},
                        {"queue_len", 0}});
}

Response Bridge::handle(const http_server::Request& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path == "/session") return answer(200, session_status());
    if (r.method == "GET" && path == "/floor") return answer(200, floor_status());
    if (r.method == "POST") {
        const json body = json::parse(r.body, nullptr, false);
        if (body.is_discarded() &&
            (path == "/session/start" || path == "/session/end" || path == "/speak" || path == "/floor/release")) {
            Response bad;
            bad.status = 400;
            bad.content_type = "text/plain; charset=utf-8";
            bad.body = "the body is not valid JSON";
            return bad;
        }
        if (path == "/session/start") return session_start(body);
        if (path == "/session/end") return session_end(body);
        if (path == "/speak") return speak(body);
        if (path == "/floor/release") return floor_release(body);
    }
    return answer(404, {{"error", "no such route"}});
}

}  // namespace brek::voice_bridge
