#include "brek_sessions.h"

#include "ffi/conventions.h"
#include "session_log/names.h"

using namespace brek;

extern "C" BREK_EXPORT char* brek_next_tmux_name(const char* machine_id, const char* base) {
    return ffi::guard([&]() -> char* {
        auto machine = ffi::arg_text(machine_id);
        auto name = ffi::arg_text(base);
        if (!machine || !name) return nullptr;
        auto next = session_log::next_tmux_name(*machine, *name);
        return next ? ffi::cstring_or_null(*next) : nullptr;
    });
}

extern "C" BREK_EXPORT int32_t brek_rename_tmux_session(int64_t id, const char* display_name) {
    return ffi::guard([&]() -> int32_t {
        auto name = ffi::arg_text(display_name);
        if (!name) return -1;
        return session_log::rename_tmux_session(id, *name) ? 0 : -1;
    });
}

extern "C" BREK_EXPORT int32_t brek_auto_rename_tmux_session(int64_t id, const char* display_name) {
    return ffi::guard([&]() -> int32_t {
        auto name = ffi::arg_text(display_name);
        if (!name) return -1;
        auto changed = session_log::auto_rename_tmux_session(id, *name);
        if (!changed) return -1;
        return *changed ? 1 : 0;
    });
}
