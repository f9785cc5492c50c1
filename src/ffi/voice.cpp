#include "brek_voice.h"

#include "ffi/conventions.h"
#include "ffi/voice_services.h"

#include "base/log.h"

#include "close_guard/close_guard.h"
#include "manager_handover/manager_handover.h"
#include "mesh_hub/mesh_hub.h"
#include "session_tools/services.h"
#include "voice_tool/voice_tool.h"
#include "voices/voices.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace brek::ffi {

void install_voice_services() {
    voice_tool::services_hook().set(voice_tool::Services{[](const std::string& owner) -> Result<int64_t> {
        auto row = BREK_TRY(mesh::resolve_voice_owner(owner));
        return row.id;
    }});
    auto lifecycle = session_tools::services();
    lifecycle.release_voice_hold = [](int64_t id) { return voice_tool::release_voice_hold(id); };
    session_tools::set_services(std::move(lifecycle));
    close_guard::set_voice_hold_probe([](int64_t id) { return voice_tool::voice_hold_held_by(id); });
    manager_handover::set_voice([](int64_t id) { return voice_tool::voice_hold_held_by(id); },
                                [](int64_t old_id, int64_t new_id) {
                                    return voice_tool::move_voice_for_handover(old_id, new_id);
                                });
}

}  // namespace brek::ffi

extern "C" BREK_EXPORT char* brek_mcp_handle_carried(const char* request, const char* origin_machine,
                                                      const char* owner_ref) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request);
        if (!text) return nullptr;
        return brek::ffi::cstring_or_null(brek::voice_tool::handle_carried_call(
            *text, brek::ffi::arg_text(origin_machine).value_or(""), brek::ffi::arg_text(owner_ref).value_or("")));
    });
}

extern "C" BREK_EXPORT char* brek_voice_owner_to_ref(const char* owner) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(owner);
        if (!text) return nullptr;
        return brek::ffi::cstring_or_null(brek::voice_tool::owner_to_ref(*text));
    });
}
