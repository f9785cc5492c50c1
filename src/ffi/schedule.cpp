#include "brek_schedule.h"

#include "base/log.h"
#include "ffi/conventions.h"
#include "journal/journal.h"
#include "manager_call/manager_call.h"
#include "manager_workspace/manager_workspace.h"
#include "mcp_handler/mcp_handler.h"
#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "phone/phone.h"
#include "scheduler/tasks.h"
#include "scheduler/tick.h"
#include "session_log/db.h"
#include "session_tools/verify.h"
#include "whatsapp_outbox/voice_bridge.h"
#include "whatsapp_outbox/whatsapp_outbox.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace brek::ffi {
namespace {

// The scheduler, the chat outbox and the call's journal beat reach the layers
// above them through slots; the library fills them when it is loaded, before
// the application's first call can start the hub.
struct InstallScheduleServices {
    InstallScheduleServices() {
        scheduler::tick_services().set(scheduler::TickServices{
            [](const session_log::TmuxSessionRecord& row) { return session_tools::session_has_live_agent(row); },
            [](int64_t id, const std::string& tmux, const std::string& machine) {
                inbox_to_pane::ensure_for(id, tmux, machine);
            },
            {},
            {}});
        whatsapp_outbox::subscribe_hook().set([] {
            return mesh::register_inproc_subscriber("whatsapp-outbox", std::nullopt, "*", "*",
                                                    std::vector<std::string>{"whatsapp-out"});
        });
        manager_call::journal_hook().set(
            [](int64_t project, const std::string& author, const std::string& headline, const std::string& body) {
                (void)journal::append(project, author, headline, body, std::string("note"), std::nullopt);
            });
        mesh::services_hook().update([](mesh::Services& s) {
            s.chat_channels_on = [] { return mcp_handler::chat_channels_on(); };
            s.start_chat_outbox = [] { whatsapp_outbox::start(); };
            s.start_scheduler = [] { scheduler::start(); };
        });
    }
};
const InstallScheduleServices s_install;

char* json_array(const std::vector<json>& items) {
    char* out = json_to_cstring(json(items));
    return out ? out : cstring("[]");
}

}  // namespace
}  // namespace brek::ffi

using namespace brek;

extern "C" BREK_EXPORT int32_t brek_schedule_remove(int64_t task_id) {
    return ffi::guard([&]() -> int32_t {
        auto conn = session_log::shared_rw();
        if (!conn) return -1;
        auto removed = scheduler::remove_into(conn->conn(), task_id);
        if (!removed) return -1;
        return *removed ? 1 : 0;
    });
}

extern "C" BREK_EXPORT int32_t brek_schedule_set_paused(int64_t task_id, int32_t paused) {
    return ffi::guard([&]() -> int32_t {
        auto conn = session_log::shared_rw();
        if (!conn) return -1;
        // The application's own window speaks for the user.
        auto changed = scheduler::set_paused_into(conn->conn(), task_id, paused != 0, scheduler::now_s(),
                                                  scheduler::Changer::user());
        if (!changed) return -1;
        return *changed ? 1 : 0;
    });
}

extern "C" BREK_EXPORT char* brek_schedule_set_when(int64_t task_id, const char* when_text) {
    return ffi::guard([&]() -> char* {
        const std::string text = ffi::arg_text_lossy(when_text).value_or("");
        json answer;
        {
            auto conn = session_log::shared_rw();
            if (!conn) {
                answer = json{{"error", "the schedule database could not be opened"}, {"ok", false}};
            } else {
                auto next = scheduler::set_when_into(conn->conn(), task_id, text, scheduler::now_s());
                answer = next ? json{{"next_run", *next}, {"ok", true}} : json{{"error", next.error()}, {"ok", false}};
            }
        }
        return ffi::json_to_cstring(answer);
    });
}

extern "C" BREK_EXPORT char* brek_schedule_settings_json(void) {
    return ffi::guard([] { return ffi::json_array(scheduler::settings_json()); });
}

extern "C" BREK_EXPORT char* brek_schedule_today_json(void) {
    return ffi::guard([] { return ffi::json_array(scheduler::today_json()); });
}

extern "C" BREK_EXPORT char* brek_phone_status_json(void) {
    return ffi::guard([] { return ffi::json_to_cstring(phone::status()); });
}

extern "C" BREK_EXPORT char* brek_phone_test_call(void) {
    return ffi::guard([] { return ffi::cstring(manager_call::test_call(whatsapp_outbox::voice_bridge_base())); });
}

extern "C" BREK_EXPORT int64_t brek_inbox_append(const char* direction, const char* from_session, const char* text) {
    return ffi::guard([&]() -> int64_t {
        auto dir = ffi::arg_text(direction);
        auto body = ffi::arg_text(text);
        if (!dir || !body) return -1;
        auto id = manager_workspace::append_brek_inbox(*dir, ffi::arg_text(from_session), *body);
        if (!id) {
            log::warn("brek_core::manager_workspace", "manager_workspace: append failed: {}", id.error().message);
            return -1;
        }
        return *id;
    });
}

extern "C" BREK_EXPORT char* brek_channel_feed_json(int64_t limit) {
    return ffi::guard([&]() -> char* {
        auto feed = manager_workspace::list_channel_feed(limit <= 0 ? 200 : limit);
        if (!feed) return ffi::cstring("[]");
        std::vector<json> items;
        for (const auto& m : *feed) items.push_back(manager_workspace::to_json(m));
        return ffi::json_to_cstring(json(items));
    });
}

extern "C" BREK_EXPORT void brek_set_channel_listener(BrekChannelListener listener) {
    ffi::guard([&] { manager_workspace::set_channel_listener(listener); });
}
