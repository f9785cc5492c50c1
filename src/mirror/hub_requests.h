#pragma once
// The mirror's side of the mesh hub's terminal requests: a hub connection
// hands each terminal request it receives here, with its own connection
// number, and sends back the response given.

#include "base/base64.h"
#include "mirror/mirror.h"

#include <optional>

namespace brek::mirror {

// terminal_subscribe, which the connection layer handles itself because it
// needs the connection's outbox: the answer to send after the messages the
// subscription already queued (terminal_image or ok), or terminal_error.
MeshResponse handle_subscribe_request(ConnectionId connection, Subscriber sender, const nlohmann::json& request);

// list_terminals, terminal_unsubscribe, terminal_input, terminal_resize and
// terminal_attach; nothing for a request of any other type.
std::optional<MeshResponse> dispatch(ConnectionId connection, const nlohmann::json& request);

// Standard Base64 with padding; the error says what is wrong.
inline Result<std::string> decode_base64(std::string_view text) { return base64::decode(text); }

}  // namespace brek::mirror
