// What a session holds in the voice bridge when it goes away: closing and
// resting hand back the live channel or the floor; a Manager handover says a
// line and moves the voice to the incoming Manager.

#include "voice_tool/voice_tool.h"

#include "base/log.h"
#include "base/text.h"
#include "providers/wire.h"
#include "session_log/records.h"
#include "session_tools/close.h"
#include "session_tools/control.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace brek::voice_tool {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "brek_core::mcp_handler";

std::atomic<int64_t> s_playback_ms{1800};
std::atomic<int64_t> s_wait_ms{3000};

int64_t canonical(int64_t id) {
    if (id < 1) return id;
    return session_log::canonical_session_id(id).value_or(id);
}

bool held_by(std::string_view owner, int64_t id) {
    std::optional<int64_t> resolved;
    if (auto r = resolve_voice_owner(std::string(owner))) resolved = *r;
    return session_tools::voice_hold_is_owned_by(owner, id, resolved);
}

std::optional<json> read_json(const std::string& url) {
    auto reply = bridge_get(url, 2s);
    if (!reply || reply->status >= 400) return std::nullopt;
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool active(const json& session) {
    auto it = session.is_object() ? session.find("active") : session.end();
    return session.is_object() && it != session.end() && it->is_boolean() && it->get<bool>();
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

json release_voice_hold(int64_t session_id) {
    const int64_t id = canonical(session_id);
    const std::string base = voice_bridge_base();
    auto session = read_json(base + "/session");
    if (!session) return json{{"reason", "bridge_unreachable"}, {"released", false}};
    if (active(*session)) {
        auto owner = string_member(*session, "owner");
        if (!owner) return json{{"reason", "no_owner"}, {"released", false}};
        if (!held_by(*owner, id)) return json{{"owner", *owner}, {"reason", "held_by_other"}, {"released", false}};
        auto ended = bridge_post(base + "/session/end", json{{"owner", *owner}}, 2s);
        const bool released = ended && ended->status < 400;
        log::info(kLog, "voice: session #{} closed while holding the channel (owner='{}') — release {}", id, *owner,
                  released ? "sent" : "FAILED");
        return json{{"owner", *owner}, {"released", released}};
    }
    std::string floor_outcome = "bridge_unreachable";
    if (auto floor = read_json(base + "/floor")) {
        floor_outcome = "not_owner";
        auto owner = string_member(*floor, "owner");
        if (owner && held_by(*owner, id)) {
            auto reply = bridge_post(base + "/floor/release", json{{"owner", *owner}}, 2s);
            bool confirmed = false;
            if (reply && reply->status < 400) {
                const json answer = json::parse(reply->body, nullptr, false);
                confirmed = !answer.is_discarded() && session_tools::floor_released(answer);
            }
            log::info(kLog, "voice: session #{} closed while owning the floor ({}) — release {}", id, *owner,
                      confirmed ? "done" : "FAILED");
            if (confirmed) floor_outcome = "released";
        }
    }
    return json{{"floor", floor_outcome}, {"reason", "no_session"}, {"released", false}};
}

void release_voice_hold_for_rest(int64_t session_id) { (void)release_voice_hold(session_id); }

bool voice_hold_held_by(int64_t session_id) {
    const int64_t id = canonical(session_id);
    auto session = read_json(voice_bridge_base() + "/session");
    if (!session || !active(*session)) return false;
    auto owner = string_member(*session, "owner");
    return owner && held_by(*owner, id);
}

std::optional<std::string> move_voice_for_handover(int64_t old_id, int64_t new_id) {
    const std::string base = voice_bridge_base();
    std::string owner = "id:" + std::to_string(old_id);
    if (auto session = read_json(base + "/session"))
        if (auto o = string_member(*session, "owner")) owner = *o;

    const auto line_started = Clock::now();
    auto said = bridge_post(base + "/speak",
                            json{{"owner", owner}, {"text", "Handing you to the new Brek."}, {"origin", "brek"}}, 16s);
    const bool ok = said && said->status < 400;
    // Let the line be heard before the voice moves.
    if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(s_playback_ms.load()));
    log::info(kLog, "handover voice: #{} ({}) said the handover line: {} ({} ms incl. playback)", old_id, owner,
              ok ? "ok" : "FAILED", ms_since(line_started));

    auto moved = session_tools::call_session_control("talk_to", json{{"session_id", new_id}}.dump());
    if (!moved) return moved.error().message;
    const auto line_done = Clock::now();
    const auto deadline = line_done + std::chrono::milliseconds(s_wait_ms.load());
    for (;;) {
        if (voice_hold_held_by(new_id)) break;
        if (Clock::now() >= deadline)
            return fmt::format("the voice did not reach #{} within 3 s (talk_to answered: {})", new_id,
                               providers::wire::first_chars(*moved, 200));
        std::this_thread::sleep_for(100ms);
    }
    log::info(kLog, "handover voice: #{} -> #{} moved, gap {} ms (bar 2000)", old_id, new_id, ms_since(line_done));
    return std::nullopt;
}

void detail::set_handover_timing(std::chrono::milliseconds playback, std::chrono::milliseconds wait) {
    s_playback_ms = playback.count();
    s_wait_ms = wait.count();
}

void detail::reset() {
    set_handover_timing(1800ms, 3000ms);
    services_hook().clear();
    fleet_link_hook().clear();
}

}  // namespace brek::voice_tool
