#include "brek_pull_inbox.h"

#include "base/log.h"
#include "ffi/conventions.h"
#include "pull_inbox/settings.h"
#include "pull_inbox/store.h"
#include "session_log/db.h"

#include <nlohmann/json.hpp>

extern "C" BREK_EXPORT char* brek_pull_inbox_settings(const char* request) {
    return brek::ffi::guard([&] {
        const std::string text = brek::ffi::arg_text_lossy(request).value_or("");
        nlohmann::ordered_json answer;
        auto action = brek::pull_inbox::parse_settings_inbox(text);
        auto done = action ? brek::pull_inbox::settings_inbox(*action) : std::unexpected(action.error());
        answer["ok"] = done.has_value();
        answer["text"] = done ? *done : done.error().message;
        return brek::ffi::cstring(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

extern "C" BREK_EXPORT char* brek_pull_inboxes_json(void) {
    return brek::ffi::guard([] {
        auto guard = brek::session_log::shared_rw();
        if (!guard) return brek::ffi::cstring("[]");
        auto inboxes = brek::pull_inbox::list_inboxes(**guard);
        if (!inboxes) {
            brek::log::warn("brek_core::ffi", "brek_pull_inboxes_json: {}", inboxes.error().message);
            return brek::ffi::cstring("[]");
        }
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& inbox : *inboxes) list.push_back(brek::pull_inbox::inbox_json(inbox));
        return brek::ffi::cstring(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}
