#pragma once
// Where the local voice bridge answers.

#include <string>

namespace brek::whatsapp_outbox {

// BREK_VOICE_BRIDGE_URL when set, else http://127.0.0.1:8460.
std::string voice_bridge_base();

}  // namespace brek::whatsapp_outbox
