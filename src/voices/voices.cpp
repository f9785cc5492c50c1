#include "voices/voices.h"

#include "base/log.h"
#include "base/text.h"
#include "world/world.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace brek::voices {
namespace {

constexpr const char* kTarget = "brek_core::voices";

std::mutex g_list_mutex;
std::optional<nlohmann::json> g_list;
std::mutex g_fn_mutex;
VoiceSetFn g_fn = nullptr;

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto rows = j.find("rows");
    const auto active = j.find("active");
    if (rows == j.end() || !rows->is_array() || active == j.end() || !active->is_string()) return std::nullopt;
    return j;
}

bool set_json(std::string_view text) {
    auto list = parse(text);
    if (!list) {
        log::warn(kTarget, "voices: the app's list is not {{rows, active}}");
        return false;
    }
    set(std::move(*list));
    return true;
}

bool set(nlohmann::json list) {
    {
        std::lock_guard lock(g_list_mutex);
        if (g_list && *g_list == list) return false;
        g_list = list;
    }
    world::emit("voices", std::move(list));
    return true;
}

nlohmann::json snapshot() {
    std::lock_guard lock(g_list_mutex);
    return g_list ? *g_list : nlohmann::json();
}

std::vector<std::string> ids(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (!list.is_object()) return out;
    const auto rows = list.find("rows");
    if (rows == list.end() || !rows->is_array()) return out;
    for (const auto& row : *rows)
        if (row.is_object())
            if (auto id = row.find("id"); id != row.end() && id->is_string()) out.push_back(id->get<std::string>());
    return out;
}

void set_voice_set_fn(VoiceSetFn fn) {
    std::lock_guard lock(g_fn_mutex);
    g_fn = fn;
}

nlohmann::json reply(const std::string& id, const std::vector<std::string>& known,
                     const std::optional<std::string>& text) {
    std::string status;
    if (std::find(known.begin(), known.end(), id) == known.end())
        status = "unknown";
    else
        status = text.value_or("unavailable");
    return {{"type", "voice_set_ack"}, {"id", id}, {"status", status}};
}

nlohmann::json request(const std::string& id) {
    const auto known = ids(snapshot());
    if (std::find(known.begin(), known.end(), id) == known.end()) return reply(id, known, std::nullopt);
    VoiceSetFn fn;
    {
        std::lock_guard lock(g_fn_mutex);
        fn = g_fn;
    }
    std::optional<std::string> text;
    if (fn && id.find('\0') == std::string::npos) {
        if (char* answer = fn(id.c_str())) {
            text = text::utf8_lossy(answer);
            std::free(answer);
        }
    }
    log::info(kTarget, "voices: the phone asked for {}: {}", id, text.value_or("no app callback"));
    return reply(id, known, text);
}

namespace detail {
void reset() {
    {
        std::lock_guard lock(g_list_mutex);
        g_list.reset();
    }
    set_voice_set_fn(nullptr);
}
}  // namespace detail

}  // namespace brek::voices
