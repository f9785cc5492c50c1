#pragma once
// The hub's WebSocket front door and the world feed behind it (shared by the
// hub's own files).

#include "mesh_hub/connection.h"

namespace brek::world {
struct WorldEventRec;
}

namespace brek::mesh {

// The "world_event" frame of one event.
MeshResponse world_frame(const world::WorldEventRec& event);
void world_register(const std::string& id, Outbox outbox);
void world_deregister(const std::string& id);
// Queues the initial frames, then the held events beyond `last`; the subscription is live from then on.
void world_finish_initial(const std::string& id, std::vector<MeshResponse> frames, uint64_t last);
// The world feed's sink: every new event to every world subscription.
void fanout_world_to_subscribers(const world::WorldEventRec& event);
void install_world_sink();

// Serves one accepted WebSocket connection on the calling thread until it ends.
void handle_ws_connection(int fd);

namespace detail {
void reset_world_subs_for_tests();
size_t world_sub_count();
}  // namespace detail

}  // namespace brek::mesh
