#pragma once
// The hand-over point between the world change feed and the mesh hub. The hub
// installs its sink when it starts; until then events are only kept in the
// feed's ring. The sink runs while the feed holds its ring lock: it must not
// block and must not emit again.

#include <functional>

namespace brek::world {
struct WorldEventRec;
}

namespace brek::mesh {

using WorldEventSink = std::function<void(const world::WorldEventRec&)>;

// Replaces the sink (an empty function removes it).
void set_world_event_sink(WorldEventSink sink);

// Hands one event to every hub client that follows the world feed.
void fanout_world_event(const world::WorldEventRec& event);

}  // namespace brek::mesh
