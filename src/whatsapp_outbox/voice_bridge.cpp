#include "whatsapp_outbox/voice_bridge.h"

#include "base/env.h"

namespace brek::whatsapp_outbox {

std::string voice_bridge_base() {
    if (auto v = env::value("BREK_VOICE_BRIDGE_URL")) return *v;
    return "http://127.0.0.1:8460";
}

}  // namespace brek::whatsapp_outbox
