#include "brek_world.h"

#include "base/json.h"
#include "base/log.h"
#include "dashboard_feeds/dashboard_feeds.h"
#include "ffi/conventions.h"
#include "world_snapshot/world_snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>

extern "C" BREK_EXPORT void brek_world_presence(const char* json) {
    brek::ffi::guard([&] {
        const auto text = brek::ffi::arg_text_lossy(json);
        if (!text) return;
        auto value = brek::json::parse(*text);
        if (!value) {
            brek::log::warn("brek_core::ffi", "brek_world_presence: {}", value.error().message);
            return;
        }
        brek::world_snapshot::set_presence(std::move(*value));
    });
}

extern "C" BREK_EXPORT char* brek_goals_open_json(void) {
    return brek::ffi::guard([] {
        auto goals = brek::dashboard_feeds::open_goals();
        if (!goals)
            if (char* damaged = brek::ffi::damaged_registry_error(goals.error())) return damaged;
        return brek::dashboard_feeds::to_c(goals ? *goals : std::vector<nlohmann::json>{});
    });
}

extern "C" BREK_EXPORT char* brek_messages_recent_json(int32_t limit) {
    return brek::ffi::guard([&] {
        // A negative limit from C counts as the smallest one rather than wrapping round.
        const uint32_t n = static_cast<uint32_t>(std::max<int32_t>(limit, 1));
        auto messages = brek::dashboard_feeds::recent_messages(n);
        if (!messages)
            if (char* damaged = brek::ffi::damaged_registry_error(messages.error())) return damaged;
        return brek::dashboard_feeds::to_c(messages ? *messages : std::vector<nlohmann::json>{});
    });
}
