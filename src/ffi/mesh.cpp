#include "brek_mesh.h"

#include "base/log.h"
#include "base/time.h"
#include "ffi/conventions.h"
#include "hub/hub.h"
#include "mesh_hub/mesh_hub.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

constexpr std::string_view kLog = "brek_core::mesh";

// Registration goes through the hub's own handler, as a request would.
void register_node(const char* tmux_name, const char* machine_id, const char* project, const char* role) {
    auto name = brek::ffi::arg_text(tmux_name).value_or("");
    auto machine = brek::ffi::arg_text(machine_id).value_or("local");
    auto request = brek::mesh::make_request("register", {{"session", name},
                                                         {"machine", machine},
                                                         {"project", brek::ffi::arg_text(project).value_or("")},
                                                         {"role", brek::ffi::arg_text(role).value_or("engineer")}});
    if (!request) {
        brek::log::warn(kLog, "mesh: register '{}' refused: {}", name, request.error().message);
        return;
    }
    auto answer = brek::mesh::process_request(std::move(*request));
    if (answer.value("type", "") == "error")
        brek::log::warn(kLog, "mesh: register '{}' failed: {}", name, answer.value("message", ""));
}

}  // namespace

extern "C" BREK_EXPORT int32_t brek_mesh_start(uint16_t port) {
    return brek::ffi::guard([&]() -> int32_t {
        auto started = brek::mesh::start(port);
        if (started) return 0;
        brek::log::error(kLog, "mesh: failed to start: {}", started.error().message);
        return -1;
    });
}

extern "C" BREK_EXPORT void brek_mesh_stop(void) {
    brek::ffi::guard([] { brek::mesh::stop(); });
}

extern "C" BREK_EXPORT void brek_mesh_register(const char* tmux_name, const char* machine_id, const char* project) {
    brek::ffi::guard([&] { register_node(tmux_name, machine_id, project, "engineer"); });
}

extern "C" BREK_EXPORT void brek_mesh_register_with_role(const char* tmux_name, const char* machine_id,
                                                         const char* project, const char* role) {
    brek::ffi::guard([&] { register_node(tmux_name, machine_id, project, role); });
}

extern "C" BREK_EXPORT void brek_mesh_unregister(const char* tmux_name) {
    brek::ffi::guard([&] {
        auto request = brek::mesh::make_request("unregister", {{"session", brek::ffi::arg_text(tmux_name).value_or("")}});
        if (request) (void)brek::mesh::process_request(std::move(*request));
    });
}

extern "C" BREK_EXPORT int32_t brek_mesh_send(const char* tmux_name, const char* text) {
    return brek::ffi::guard([&]() -> int32_t {
        auto sent = brek::mesh::send_to_session(brek::ffi::arg_text(tmux_name).value_or(""),
                                                brek::ffi::arg_text(text).value_or(""));
        if (sent) return 0;
        brek::log::error(kLog, "mesh: send failed: {}", sent.error().message);
        return -1;
    });
}

extern "C" BREK_EXPORT char* brek_mesh_list_nodes(void) {
    return brek::ffi::guard([]() -> char* {
        auto answer = brek::mesh::process_request(*brek::mesh::make_request("list_nodes"));
        auto nodes = answer.contains("nodes") ? answer["nodes"] : brek::mesh::Json::array();
        return brek::ffi::cstring_or_null(nodes.dump());
    });
}

extern "C" BREK_EXPORT char* brek_hub_get(void) {
    return brek::ffi::guard([]() -> char* { return brek::ffi::cstring_or_null(brek::hub::current_json().dump()); });
}

extern "C" BREK_EXPORT int32_t brek_hub_set(const char* record) {
    return brek::ffi::guard([&]() -> int32_t {
        auto text = brek::ffi::arg_text_lossy(record);
        if (!text) return 0;
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (!j.is_object()) return 0;
        if (!j.contains("set_at_ms") || !j["set_at_ms"].is_number()) j["set_at_ms"] = double(brek::time::unix_now_ms());
        if (!j.contains("host") || !j["host"].is_string()) return 0;
        brek::hub::HubRecord r;
        r.host = j["host"].get<std::string>();
        r.set_at_ms = j["set_at_ms"].get<double>();
        if (j.contains("hosts")) {
            if (!j["hosts"].is_array()) return 0;
            for (const auto& h : j["hosts"]) {
                if (!h.is_string()) return 0;
                r.hosts.push_back(h.get<std::string>());
            }
        }
        if (j.contains("set_by")) {
            if (!j["set_by"].is_string()) return 0;
            r.set_by = j["set_by"].get<std::string>();
        }
        return brek::hub::accept(std::move(r)) ? 1 : 0;
    });
}
