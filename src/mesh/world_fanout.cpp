#include "mesh/world_fanout.h"

#include "base/hook.h"

namespace brek::mesh {
namespace {

Hook<void(const world::WorldEventRec&)> s_sink;

}  // namespace

void set_world_event_sink(WorldEventSink sink) { s_sink.set(std::move(sink)); }

void fanout_world_event(const world::WorldEventRec& event) {
    if (auto sink = s_sink.get()) (*sink)(event);
}

}  // namespace brek::mesh
