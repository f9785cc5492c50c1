#pragma once
// The application's callbacks: plain C function pointers the app registers at
// launch, one per kind of request the core cannot carry out itself (a Mac
// action, a web or app agent, a secret, a file copy, the human gate, a web
// preview, a session-control verb). Each slot has its own lock, held only to
// copy the pointer, except the human gate's, held for the whole call so that
// gate calls run one at a time.

#include "base/error.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

// Action and JSON payload in, a malloc'd UTF-8 answer (or null) out; the core frees it.
using AppCallback = char* (*)(const char* action, const char* payload);

class AppSlot {
public:
    explicit AppSlot(const char* log_name) : m_log_name(log_name) {}
    void set(AppCallback fn);
    AppCallback get() const;
    std::mutex& mutex() const { return m_mutex; }
    AppCallback get_locked() const { return m_fn; }  // with mutex() held
    const char* log_name() const { return m_log_name; }

private:
    mutable std::mutex m_mutex;
    AppCallback m_fn = nullptr;
    const char* m_log_name;
};

extern AppSlot APP_AGENT_FN;
extern AppSlot APP_NAV_FN;
extern AppSlot FILE_TRANSFER_FN;
extern AppSlot HUMAN_GATE_FN;
extern AppSlot MAC_EXEC_FN;
extern AppSlot SCREENSHOT_FN;
extern AppSlot SECRET_FN;
extern AppSlot SESSION_CONTROL_FN;
extern AppSlot WEB_AGENT_FN;
extern AppSlot WEB_PREVIEW_FN;

// Stores the callback (null empties the slot) and logs the registration.
void register_callback(AppSlot& slot, AppCallback fn);

// Calls the slot with JSON and reads the answer: text that is not JSON comes
// back as it is; {"error": "..."} (at most one other member) fails as
// "<label>: ..."; other JSON comes back indented.
Result<std::string> call_app_json(AppSlot& slot, std::string_view label, std::string_view action,
                                  std::string_view payload);

// The human gate, called with its slot locked: the app's text as it comes, "{}"
// for a null answer.
Result<std::string> call_human_gate(std::string_view action, std::string_view payload);

// The web-preview callback, called directly: the app's answer ("ok" for a null
// one), or a failure when no callback is registered or a text holds a NUL.
Result<std::string> call_web_preview(std::string_view action, std::string_view payload);
// An answer longer than five bytes beginning "error:" is a refusal (the rest, trimmed); any other is the result.
Result<std::string> web_preview_reply(std::string_view answer);

// The application's text recogniser: an image file's path in, a malloc'd
// UTF-8 text (or null) out; the core frees it.
using OcrCallback = char* (*)(const char* image_path);
void register_ocr(OcrCallback fn);
// The text the recogniser read from the image; nothing without a recogniser,
// for a path holding a NUL, or for a null or empty answer.
std::optional<std::string> ocr_image_file(const std::filesystem::path& path);

// The text a NUL byte inside a text for the app gives (nothing when there is none).
std::optional<std::string> interior_nul(std::string_view text);

namespace detail {
// Empties every slot (tests).
void clear_slots();
}  // namespace detail

}  // namespace brek::mcp_handler
