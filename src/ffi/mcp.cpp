#include "brek_mcp.h"

#include "ffi/conventions.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/setup.h"
#include "project_finder/project_finder.h"
#include "mcp_http/mcp_http.h"
#include "mcp_http/rewrite.h"

#include <algorithm>

namespace {

using brek::mcp_handler::AppSlot;

char* answer_or_null(const std::optional<std::string>& answer) { return brek::ffi::cstring_or_null(answer); }

void set_slot(AppSlot& slot, BrekAppCallback fn) {
    brek::ffi::guard([&] { brek::mcp_handler::register_callback(slot, fn); });
}

// Setup's tool scans with the project finder of the memory layer; the library installs it as it loads.
const bool s_setup_services = [] {
    brek::mcp_handler::SETUP_SERVICES.set({
        []() -> brek::Result<std::string> { return brek::project_finder::to_json(brek::project_finder::find()); },
        [](const std::vector<std::string>& entries) { return brek::project_finder::check_folders(entries); },
    });
    return true;
}();

}  // namespace

extern "C" BREK_EXPORT char* brek_mcp_handle(const char* request) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request);
        if (!text) return nullptr;
        return answer_or_null(brek::mcp_handler::handle_request(*text));
    });
}

extern "C" BREK_EXPORT char* brek_mcp_handle_category(const char* request, const char* category) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request);
        if (!text) return nullptr;
        return answer_or_null(
            brek::mcp_handler::handle_request_with_category(*text, brek::ffi::arg_text(category).value_or("")));
    });
}

extern "C" BREK_EXPORT char* brek_mcp_handle_origin(const char* request, const char* origin_machine) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request);
        if (!text) return nullptr;
        return answer_or_null(
            brek::mcp_handler::handle_request_with_origin(*text, brek::ffi::arg_text(origin_machine).value_or("")));
    });
}

extern "C" BREK_EXPORT void brek_set_app_agent_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::APP_AGENT_FN, fn); }
extern "C" BREK_EXPORT void brek_set_app_nav_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::APP_NAV_FN, fn); }
extern "C" BREK_EXPORT void brek_set_file_transfer_fn(BrekAppCallback fn) {
    set_slot(brek::mcp_handler::FILE_TRANSFER_FN, fn);
}
extern "C" BREK_EXPORT void brek_set_human_gate_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::HUMAN_GATE_FN, fn); }
extern "C" BREK_EXPORT void brek_set_mac_exec_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::MAC_EXEC_FN, fn); }
extern "C" BREK_EXPORT void brek_set_screenshot_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::SCREENSHOT_FN, fn); }
extern "C" BREK_EXPORT void brek_set_secret_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::SECRET_FN, fn); }
extern "C" BREK_EXPORT void brek_set_ocr_fn(BrekOcrCallback fn) {
    brek::ffi::guard([&] { brek::mcp_handler::register_ocr(fn); });
}
extern "C" BREK_EXPORT void brek_set_session_control_fn(BrekAppCallback fn) {
    set_slot(brek::mcp_handler::SESSION_CONTROL_FN, fn);
}
extern "C" BREK_EXPORT void brek_set_web_agent_fn(BrekAppCallback fn) { set_slot(brek::mcp_handler::WEB_AGENT_FN, fn); }
extern "C" BREK_EXPORT void brek_set_web_preview_fn(BrekAppCallback fn) {
    set_slot(brek::mcp_handler::WEB_PREVIEW_FN, fn);
}

extern "C" BREK_EXPORT void brek_set_speak_fn(BrekSpeakCallback fn) {
    brek::ffi::guard([&] {
        if (!fn) return brek::mcp_http::SPEAK.clear();
        brek::mcp_http::SPEAK.set([fn](const std::string& text) {
            // A C string ends at its first NUL; the speech keeps the rest of its words.
            std::string clean = text;
            clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
            fn(clean.c_str());
        });
    });
}

extern "C" BREK_EXPORT void brek_set_session_renamed_fn(BrekNotifyCallback fn) {
    brek::ffi::guard([&] {
        if (!fn) return brek::mcp_http::SESSION_RENAMED.clear();
        brek::mcp_http::SESSION_RENAMED.set([fn] { fn(); });
    });
}

extern "C" BREK_EXPORT int32_t brek_mcp_server_start(uint16_t port) {
    return brek::ffi::guard([&]() -> int32_t {
        brek::mcp_http::Options options;
        options.port = port;
        return brek::mcp_http::start(options) ? 0 : -1;
    });
}

extern "C" BREK_EXPORT void brek_mcp_server_stop(void) {
    brek::ffi::guard([] { brek::mcp_http::stop(); });
}

extern "C" BREK_EXPORT uint16_t brek_mcp_server_port(void) {
    return brek::ffi::guard([] { return brek::mcp_http::port(); });
}
