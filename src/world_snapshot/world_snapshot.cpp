#include "world_snapshot/world_snapshot.h"

#include "base/log.h"
#include "mirror/mirror.h"
#include "receipts/receipts.h"
#include "session_log/activity.h"
#include "session_log/records.h"
#include "world/world.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace brek::world_snapshot {
namespace {

std::mutex s_presence_mutex;
bool s_presence_poisoned = false;
nlohmann::json s_presence;  // null until the first report
std::atomic<uint64_t> s_report_n{0};

}  // namespace

std::vector<nlohmann::json> snapshot_sessions() {
    auto rows = session_log::list_mesh_visible_sessions();
    if (!rows) return {};
    const auto terminals = mirror::list_terminals();
    std::vector<nlohmann::json> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        nlohmann::json j = session_log::session_json(row);
        for (const auto& t : terminals) {
            if (t.state != "attached") continue;
            if (t.db_session_id != row.id && t.tmux_name != row.tmux_name) continue;
            j["mirror_id"] = t.session_id;
            if (t.activity) j["activity"] = *t.activity;
            break;
        }
        out.push_back(std::move(j));
    }
    return out;
}

nlohmann::json report_payload(uint64_t n, int64_t at_ms, std::optional<int64_t> session_id, const std::string& name,
                              const std::string& tmux_name, const std::string& project, const std::string& title,
                              const std::string& body) {
    return nlohmann::json{{"report_id", fmt::format("r-{}-{}", at_ms, n)},
                          {"session_id", session_id.value_or(0)},
                          {"name", name},
                          {"tmux_name", tmux_name},
                          {"project", project},
                          {"title", title},
                          {"body", body},
                          {"at_ms", at_ms}};
}

std::string report(std::optional<int64_t> session_id, const std::string& name, const std::string& tmux_name,
                   const std::string& project, const std::string& title, const std::string& body) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const int64_t at_ms = ms > 0 ? ms : 0;
    const uint64_t n = s_report_n.fetch_add(1);
    nlohmann::json payload = report_payload(n, at_ms, session_id, name, tmux_name, project, title, body);
    const auto id = payload.find("report_id");
    const std::string key = "report:" + (id != payload.end() && id->is_string() ? id->get<std::string>() : "");
    receipts::sent(key, session_id, name, title + ": " + body);
    world::emit("report", std::move(payload));
    return key;
}

nlohmann::json presence() {
    std::lock_guard lock(s_presence_mutex);
    return s_presence_poisoned ? nlohmann::json(nullptr) : s_presence;
}

void set_presence(nlohmann::json value) {
    {
        std::lock_guard lock(s_presence_mutex);
        if (!s_presence_poisoned) {
            try {
                s_presence = value;
            } catch (...) {
                // A copy that failed half-way leaves no trustworthy value.
                s_presence_poisoned = true;
            }
        }
    }
    world::emit("presence", std::move(value));
}

}  // namespace brek::world_snapshot
