#pragma once
// The WhatsApp outbox: agents answer a chat with an inbox row of kind
// "whatsapp-out" addressed to the chat on machine "whatsapp"; this worker
// claims each such row once, posts it through the voice bridge's
// /whatsapp/send, marks it read and records it in the chat history.

#include "base/error.h"
#include "base/hook.h"
#include "outbox/outbox.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace brek::whatsapp_outbox {

// Registers the outbox with the mesh hub (which lives above) and gives the
// receiving end of its channel; installed by the hub's owner.
using Subscribe = outbox::Receiver<nlohmann::ordered_json>();
Hook<Subscribe>& subscribe_hook();

// Starts the "whatsapp-outbox" thread once per process.
void start();
// Queues one outgoing message; the new inbox row's id.
Result<int64_t> enqueue(const std::string& from_session, const std::string& chat_id, const std::string& text);
// The thread's body: returns when the channel closes.
void run(outbox::Receiver<nlohmann::ordered_json> receiver);

// The chats the user allowed agents to write to: ~/.brek/whatsapp-chats.json,
// a JSON array of chat ids. No file: none.
bool chat_allowed(const std::string& chat_id);

}  // namespace brek::whatsapp_outbox
