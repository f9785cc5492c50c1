#pragma once
// A short message this node files for one of its own sessions, as the
// service's local enqueue takes it, valid for an hour.

#include "delivery/delivery.h"
#include "ipc/protocol.h"

#include <string>

namespace brek::testing {

inline delivery::Envelope local_envelope(const std::string& node_id, const std::string& message_id) {
    delivery::Envelope e;
    e.workspace = e.source_node = e.target_node = node_id;
    e.source_session = "s";
    e.message_id = message_id;
    e.target_session = "t";
    e.target_generation = "g";
    e.kind = "text";
    e.payload = {'h', 'i'};
    e.expires_at_ms = static_cast<int64_t>(ipc::now_ms() + 3600000);
    return e;
}

}  // namespace brek::testing
