#include "world/world.h"

#include "base/log.h"
#include "decisions/session_removed.h"
#include "mesh/world_fanout.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace brek::world {
namespace {

constexpr std::string_view kTarget = "brek_core::world";

std::atomic<uint64_t> s_seq{0};
std::mutex s_ring_mutex;
std::deque<WorldEventRec> s_ring;

}  // namespace

void to_json(nlohmann::json& j, const WorldEventRec& e) {
    j = nlohmann::json{{"seq", e.seq}, {"kind", e.kind}, {"payload", e.payload}};
}

void emit(const std::string& kind, nlohmann::json payload) {
    std::lock_guard lock(s_ring_mutex);
    const uint64_t seq = s_seq.fetch_add(1) + 1;
    if (s_ring.size() >= kRingCapacity) s_ring.pop_front();
    s_ring.push_back(WorldEventRec{seq, kind, std::move(payload)});
    // Fanned out under the lock so every hub client sees events in number order.
    // A failing sink must not stop the feed for everyone: the event stays numbered
    // and kept for resumes, and only this hand-over is lost.
    try {
        mesh::fanout_world_event(s_ring.back());
    } catch (const std::exception& e) {
        log::error(kTarget, "world: fan-out of event {} ({}) failed: {}", seq, kind, e.what());
    } catch (...) {
        log::error(kTarget, "world: fan-out of event {} ({}) failed", seq, kind);
    }
}

uint64_t current_seq() { return s_seq.load(); }

const std::string& epoch() {
    static const std::string value = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        return fmt::format("{:x}-{:x}", static_cast<unsigned>(::getpid()), static_cast<uint64_t>(ns > 0 ? ns : 0));
    }();
    return value;
}

ResumeResult resume(const std::string& client_epoch, uint64_t since) {
    if (client_epoch != epoch()) return ResumeGap{};
    const uint64_t s = s_seq.load();
    if (since == s) return ResumeUpToDate{};
    if (since > s) return ResumeGap{};
    std::lock_guard lock(s_ring_mutex);
    if (s_ring.empty()) return ResumeGap{};
    if (s_ring.front().seq > since + 1) return ResumeGap{};
    ResumeEvents out;
    for (const auto& e : s_ring)
        if (e.seq > since) out.events.push_back(e);
    return out;
}

void emit_session_changed(int64_t id, nlohmann::json payload) {
    if (payload.is_object()) payload["id"] = id;
    emit("session_changed", std::move(payload));
}

void emit_session_removed(int64_t id) {
    emit("session_removed", nlohmann::json{{"id", id}});
    auto ids = decisions::session_removed(id);
    if (ids.empty()) return;
    const size_t count = ids.size();
    try {
        std::thread([ids = std::move(ids)] { decisions::not_sent_requests(ids); }).detach();
    } catch (const std::exception& e) {
        log::warn(kTarget, "world: could not tell the phone that {} request(s) of session {} were not sent: "
                  "failed to spawn thread ({})", count, id, e.what());
    }
}

}  // namespace brek::world
