#include "mcp_handler/app_slots.h"

#include "base/log.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace brek::mcp_handler {

namespace {
constexpr const char* kLog = "brek_core::mcp_handler";

struct FreeAnswer {
    void operator()(char* p) const { std::free(p); }
};
using Answer = std::unique_ptr<char, FreeAnswer>;
}  // namespace

AppSlot APP_AGENT_FN("app_agent");
AppSlot APP_NAV_FN("app_nav");
AppSlot FILE_TRANSFER_FN("file_transfer");
AppSlot HUMAN_GATE_FN("human_gate");
AppSlot MAC_EXEC_FN("mac_exec");
AppSlot SCREENSHOT_FN("screenshot");
AppSlot SECRET_FN("secret");
AppSlot SESSION_CONTROL_FN("session_control");
AppSlot WEB_AGENT_FN("web_agent");
AppSlot WEB_PREVIEW_FN("web_preview");

void AppSlot::set(AppCallback fn) {
    std::lock_guard lock(m_mutex);
    m_fn = fn;
}

AppCallback AppSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_fn;
}

void register_callback(AppSlot& slot, AppCallback fn) {
    slot.set(fn);
    if (&slot == &SCREENSHOT_FN) log::info(kLog, "screenshot: the application's screenshot function was registered");
    else log::info(kLog, "mcp: registered {} callback", slot.log_name());
}

namespace {
std::mutex s_ocr_mutex;
OcrCallback s_ocr = nullptr;
}  // namespace

void register_ocr(OcrCallback fn) {
    {
        std::lock_guard lock(s_ocr_mutex);
        s_ocr = fn;
    }
    log::info(kLog, "ocr: the application's text-recognition callback was registered");
}

std::optional<std::string> ocr_image_file(const std::filesystem::path& path) {
    OcrCallback fn = nullptr;
    {
        std::lock_guard lock(s_ocr_mutex);
        fn = s_ocr;
    }
    if (!fn || interior_nul(path.native())) return std::nullopt;
    Answer answer(fn(path.c_str()));
    if (!answer) return std::nullopt;
    std::string text = text::utf8_lossy(answer.get());
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> interior_nul(std::string_view text) {
    const auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return "nul byte found in provided data at position: " + std::to_string(at);
}

Result<std::string> call_app_json(AppSlot& slot, std::string_view label, std::string_view action,
                                  std::string_view payload) {
    // Copied out so the app never runs under the slot's lock.
    const AppCallback fn = slot.get();
    if (!fn) return fail(std::string(label) + " not available (callback not registered — is the app running?)");
    if (auto bad = interior_nul(action)) return fail(*bad);
    if (auto bad = interior_nul(payload)) return fail(*bad);
    const std::string action_c(action), payload_c(payload);
    Answer answer(fn(action_c.c_str(), payload_c.c_str()));
    if (!answer) return fail(std::string(label) + ": no result");
    const std::string text = text::utf8_lossy(answer.get());
    answer.reset();

    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return text;
    if (value.is_object() && value.size() <= 2) {
        auto it = value.find("error");
        if (it != value.end() && it->is_string()) return fail(std::string(label) + ": " + it->get<std::string>());
    }
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return text;
    }
}

Result<std::string> call_human_gate(std::string_view action, std::string_view payload) {
    // Held for the whole call: the gate answers one question at a time.
    std::lock_guard lock(HUMAN_GATE_FN.mutex());
    const AppCallback fn = HUMAN_GATE_FN.get_locked();
    if (!fn) return fail("human gate not available (callback not registered — is the app running?)");
    if (auto bad = interior_nul(action)) return fail(*bad);
    if (auto bad = interior_nul(payload)) return fail(*bad);
    const std::string action_c(action), payload_c(payload);
    Answer answer(fn(action_c.c_str(), payload_c.c_str()));
    if (!answer) return std::string("{}");
    return text::utf8_lossy(answer.get());
}

Result<std::string> call_web_preview(std::string_view action, std::string_view payload) {
    const AppCallback fn = WEB_PREVIEW_FN.get();
    if (!fn) return fail("web preview not available (callback not registered)");
    if (auto bad = interior_nul(action)) return fail(*bad);
    if (auto bad = interior_nul(payload)) return fail(*bad);
    const std::string action_c(action), payload_c(payload);
    Answer answer(fn(action_c.c_str(), payload_c.c_str()));
    if (!answer) return std::string("ok");
    return text::utf8_lossy(answer.get());
}

Result<std::string> web_preview_reply(std::string_view answer) {
    if (answer.size() > 5 && answer.starts_with("error:")) return fail(text::trim(answer.substr(6)));
    return std::string(answer);
}

namespace detail {
void clear_slots() {
    for (AppSlot* s : {&APP_AGENT_FN, &APP_NAV_FN, &FILE_TRANSFER_FN, &HUMAN_GATE_FN, &MAC_EXEC_FN, &SCREENSHOT_FN,
                       &SECRET_FN, &SESSION_CONTROL_FN, &WEB_AGENT_FN, &WEB_PREVIEW_FN})
        s->set(nullptr);
}
}  // namespace detail

}  // namespace brek::mcp_handler
