#include "brek_sessions.h"

#include "ffi/conventions.h"
#include "base/log.h"
#include "session_log/names.h"
#include "tmux_link/reconcile.h"
#include "tmux_link/sweeps.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <new>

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

extern "C" BREK_EXPORT int64_t brek_cleanup_stale_tmux_sessions(void) {
    return ffi::guard([] { return tmux_link::cleanup_at_launch(); });
}

extern "C" BREK_EXPORT BrekReconcileOutput* brek_reconcile_tmux_machine(const char* machine_id,
                                                                        const BrekReconcileInput* inputs, size_t count,
                                                                        size_t* out_count) {
    return ffi::guard([&]() -> BrekReconcileOutput* {
        if (!out_count) return nullptr;
        *out_count = 0;
        auto machine = ffi::arg_text(machine_id);
        if (!machine || (!inputs && count > 0)) return nullptr;
        std::vector<tmux_link::LiveTmuxEntry> live;
        live.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const auto& in = inputs[i];
            auto name = ffi::arg_text(in.name);
            if (!name) return nullptr;
            tmux_link::LiveTmuxEntry entry;
            entry.tmux_name = *name;
            entry.is_attached_in_app = in.is_attached_in_app != 0;
            entry.is_attached_in_tmux = in.is_attached_in_tmux != 0;
            if (in.cwd) {
                entry.cwd = ffi::arg_text(in.cwd);
                if (!entry.cwd) return nullptr;
            }
            if (in.native_id) {
                auto id = ffi::arg_text(in.native_id);
                if (!id) return nullptr;
                const bool dollar_digits = id->size() > 1 && (*id)[0] == '$' &&
                                           id->find_first_not_of("0123456789", 1) == std::string::npos;
                if (dollar_digits) entry.native_id = *id;
            }
            if (in.tmux_created_at > 0) entry.tmux_created_at = in.tmux_created_at;
            if (in.runtime_session_id > 0) entry.runtime_session_id = in.runtime_session_id;
            live.push_back(std::move(entry));
        }
        auto resolved = tmux_link::reconcile_tmux_machine(*machine, live);
        if (!resolved) {
            log::warn("brek_core::ffi", "brek_reconcile_tmux_machine({}): {}", *machine, resolved.error().message);
            return nullptr;
        }
        if (resolved->empty()) return nullptr;
        auto* out = static_cast<BrekReconcileOutput*>(std::calloc(resolved->size(), sizeof(BrekReconcileOutput)));
        if (!out) ffi::fault("out of memory");
        for (size_t i = 0; i < resolved->size(); ++i) {
            out[i].name = ffi::cstring((*resolved)[i].first);
            out[i].id = (*resolved)[i].second;
        }
        *out_count = resolved->size();
        return out;
    });
}

extern "C" BREK_EXPORT void brek_free_reconcile_output(BrekReconcileOutput* outputs, size_t count) {
    if (!outputs || count == 0) return;
    for (size_t i = 0; i < count; ++i) std::free(outputs[i].name);
    std::free(outputs);
}

extern "C" BREK_EXPORT char* brek_restorable_sessions(void) {
    return ffi::guard([]() -> char* {
        auto rows = tmux_link::restorable_after_shutdown(tmux_link::live_local_tmux_names());
        nlohmann::json out = nlohmann::json::array();
        if (!rows) {
            if (char* damaged = ffi::damaged_registry_error(rows.error())) return damaged;
            log::warn("brek_core::ffi", "restorable_after_shutdown failed: {}", rows.error().message);
        } else {
            for (const auto& r : *rows) {
                // A plain json object keeps its keys in byte order: id, kind, last_seen, name, project.
                nlohmann::json row;
                row["id"] = r.id;
                row["kind"] = r.agent_kind ? nlohmann::json(*r.agent_kind) : nlohmann::json(nullptr);
                row["last_seen"] = r.last_seen_at.value_or(r.created_at);
                row["name"] = r.display_name && !r.display_name->empty() ? *r.display_name : r.tmux_name;
                row["project"] = r.project_name ? nlohmann::json(*r.project_name) : nlohmann::json(nullptr);
                out.push_back(std::move(row));
            }
        }
        // Names come from a file other programs write: bytes that are not UTF-8 show as U+FFFD.
        return ffi::cstring(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}
