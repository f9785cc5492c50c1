#include "ffi/conventions.h"

#include "ffi/core_services.h"

#include "base/log.h"
#include "base/text.h"
#include "brek_common.h"
#include "session_db/session_db.h"
#include "tmux_link/tmux_link.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace brek::ffi {

void ready_core() {
    // The registry sits below tmux and reads live sessions through a hook; the
    // launch clean-up installs it too, but a name chosen before that must not
    // collide with a live session.
    static std::once_flag once;
    std::call_once(once, [] {
        tmux_link::install_live_tmux_lister();
        install_core_services();
    });
}

std::optional<std::string> arg_text(const char* s) {
    if (!s) return std::nullopt;
    std::string_view view(s);
    if (!text::is_valid_utf8(view)) return std::nullopt;
    return std::string(view);
}

std::optional<std::string> arg_text_lossy(const char* s) {
    if (!s) return std::nullopt;
    return text::utf8_lossy(s);
}

static char* dup_bytes(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) fault("out of memory");
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

char* cstring_or_null(const std::optional<std::string>& text) {
    if (!text || text->find('\0') != std::string::npos) return nullptr;
    return dup_bytes(*text);
}

char* cstring(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return dup_bytes(text);
    log::warn("brek_core::ffi", "cstring: stripped interior NUL from string of len {}", text.size());
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\0') clean.push_back(c);
    return dup_bytes(clean);
}

char* json_to_cstring(const nlohmann::json& value) {
    try {
        return cstring_or_null(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        return nullptr;
    }
}

char* error_json(std::string_view message) { return json_to_cstring(nlohmann::json{{"error", std::string(message)}}); }

char* damaged_registry_error(const brek::Error& error) {
    if (!session_db::is_corruption(error)) return nullptr;
    session_db::note_if_corrupt(error);
    return error_json(error.message);
}

void fault(const char* what) noexcept {
    std::fprintf(stderr, "brek: fatal fault inside the core library: %s\n", what);
    std::abort();
}

}  // namespace brek::ffi

extern "C" BREK_EXPORT void brek_free_string(char* s) { std::free(s); }
