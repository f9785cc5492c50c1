#include "voices/voices.h"

#include "base/log.h"
#include "world/world.h"

#include <algorithm>
#include <mutex>

namespace brek::voices {
namespace {

constexpr std::string_view kLog = "brek_core::voices";

std::mutex s_list_mutex;
std::optional<nlohmann::json> s_list;
std::mutex s_fn_mutex;
SetFn s_fn;

}  // namespace

bool valid(const nlohmann::json& list) {
    return list.is_object() && list.contains("rows") && list["rows"].is_array() && list.contains("active") &&
           list["active"].is_string();
}

bool set(nlohmann::json list) {
    {
        std::lock_guard lock(s_list_mutex);
        if (s_list && *s_list == list) return false;
        s_list = list;
    }
    world::emit("voices", std::move(list));
    return true;
}

nlohmann::json snapshot() {
    std::lock_guard lock(s_list_mutex);
    return s_list ? *s_list : nlohmann::json(nullptr);
}

std::vector<std::string> ids(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (!list.is_object() || !list.contains("rows") || !list["rows"].is_array()) return out;
    for (const auto& row : list["rows"])
        if (row.is_object() && row.contains("id") && row["id"].is_string()) out.push_back(row["id"].get<std::string>());
    return out;
}

void set_voice_set_fn(SetFn fn) {
    std::lock_guard lock(s_fn_mutex);
    s_fn = std::move(fn);
}

nlohmann::json reply(const std::string& id, const std::vector<std::string>& known, const std::optional<std::string>& answer) {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = "voice_set_ack";
    out["id"] = id;
    if (std::find(known.begin(), known.end(), id) == known.end())
        out["status"] = "unknown";
    else
        out["status"] = answer ? *answer : std::string("unavailable");
    return out;
}

nlohmann::json request(const std::string& id) {
    const auto known = ids(snapshot());
    if (std::find(known.begin(), known.end(), id) == known.end()) return reply(id, known, std::nullopt);
    SetFn fn;
    {
        std::lock_guard lock(s_fn_mutex);
        fn = s_fn;
    }
    // An id with a NUL in it cannot cross to the application.
    std::optional<std::string> answer;
    if (fn && id.find('\0') == std::string::npos) answer = fn(id);
    log::info(kLog, "voices: the phone asked for {}: {}", id, answer ? *answer : std::string("no app callback"));
    return reply(id, known, answer);
}

void detail::reset() {
    {
        std::lock_guard lock(s_list_mutex);
        s_list.reset();
    }
    std::lock_guard lock(s_fn_mutex);
    s_fn = nullptr;
}

}  // namespace brek::voices
