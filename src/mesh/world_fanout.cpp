#include "mesh/world_fanout.h"

#include "world/world.h"

#include <memory>
#include <mutex>

namespace brek::mesh {
namespace {

std::mutex s_mutex;
std::shared_ptr<const WorldEventSink> s_sink;

}  // namespace

void set_world_event_sink(WorldEventSink sink) {
    std::lock_guard lock(s_mutex);
    s_sink = sink ? std::make_shared<const WorldEventSink>(std::move(sink)) : nullptr;
}

void fanout_world_event(const world::WorldEventRec& event) {
    std::shared_ptr<const WorldEventSink> sink;
    {
        std::lock_guard lock(s_mutex);
        sink = s_sink;
    }
    if (sink) (*sink)(event);
}

}  // namespace brek::mesh
