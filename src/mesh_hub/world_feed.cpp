// The world feed's subscriptions on the WebSocket: each one holds the events
// emitted while its client's catch-up is being built, then releases those the
// catch-up does not cover and goes live. Fan-out runs under the world ring's
// lock, so events arrive here one at a time in sequence order.

#include "mesh_hub/ws.h"

#include "base/log.h"
#include "mesh/world_fanout.h"
#include "world/world.h"

#include <deque>
#include <mutex>

namespace brek::mesh {
namespace {

constexpr std::string_view kLog = "brek_core::mesh";
constexpr size_t kMaxHeld = 256;

struct WorldSub {
    std::string stream_id;
    Outbox outbox;
    std::optional<std::vector<world::WorldEventRec>> hold;
};

std::mutex s_world_mutex;
std::deque<WorldSub> s_world_subs;

Json payload_of(const world::WorldEventRec& e) { return Json::parse(e.payload.dump()); }

}  // namespace

MeshResponse world_frame(const world::WorldEventRec& event) {
    MeshResponse out = MeshResponse::object();
    out["type"] = "world_event";
    out["epoch"] = world::epoch();
    out["seq"] = event.seq;
    out["kind"] = event.kind;
    out["payload"] = payload_of(event);
    return out;
}

void world_register(const std::string& id, Outbox outbox) {
    std::lock_guard lock(s_world_mutex);
    s_world_subs.push_back(WorldSub{id, std::move(outbox), std::vector<world::WorldEventRec>{}});
}

void world_deregister(const std::string& id) {
    std::lock_guard lock(s_world_mutex);
    std::erase_if(s_world_subs, [&](const WorldSub& s) { return s.stream_id == id; });
}

void world_finish_initial(const std::string& id, std::vector<MeshResponse> frames, uint64_t last) {
    std::lock_guard lock(s_world_mutex);
    auto it = std::find_if(s_world_subs.begin(), s_world_subs.end(), [&](const WorldSub& s) { return s.stream_id == id; });
    if (it == s_world_subs.end()) return;
    for (auto& f : frames)
        if (!it->outbox.try_send(std::move(f))) return;
    auto held = std::move(*it->hold);
    it->hold.reset();
    for (const auto& e : held)
        if (e.seq > last && !it->outbox.try_send(world_frame(e))) return;
}

void fanout_world_to_subscribers(const world::WorldEventRec& event) {
    std::lock_guard lock(s_world_mutex);
    // One frame for every live subscription: built once, copied to each.
    std::optional<MeshResponse> frame;
    for (auto it = s_world_subs.begin(); it != s_world_subs.end();) {
        if (it->hold) {
            if (it->hold->size() >= kMaxHeld) {
                it->outbox.invalidation().invalidate();
                it = s_world_subs.erase(it);
                continue;
            }
            it->hold->push_back(event);
            ++it;
            continue;
        }
        if (!frame) frame = world_frame(event);
        auto sent = it->outbox.try_send(*frame);
        if (sent) {
            ++it;
            continue;
        }
        if (sent.error().full())
            log::debug(kLog, "mesh: world event {} dropped for {} (slow consumer — client will re-hello)", event.seq,
                       it->stream_id);
        it = s_world_subs.erase(it);
    }
}

void install_world_sink() { set_world_event_sink(fanout_world_to_subscribers); }

namespace detail {
void reset_world_subs_for_tests() {
    std::lock_guard lock(s_world_mutex);
    s_world_subs.clear();
}
size_t world_sub_count() {
    std::lock_guard lock(s_world_mutex);
    return s_world_subs.size();
}
}  // namespace detail

}  // namespace brek::mesh
