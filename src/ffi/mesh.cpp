#include "brek_mesh.h"

#include "base/log.h"
#include "base/time.h"
#include "ffi/conventions.h"
#include "hub/hub.h"
#include "agent_delivery/agent_delivery.h"
#include "node_client/mesh_machine.h"
#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"

#include "decisions/decisions.h"
#include "gate_outbox/gate_outbox.h"
#include "fleet_node_provision/fleet_node_provision.h"
#include "house_rules/house_rules.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "phone/phone.h"
#include "pull_inbox/poll.h"
#include "receipts/receipts.h"
#include "session_log/manager_notice.h"
#include "session_tools/messaging.h"
#include "system_watch/system_watch.h"
#include "transcript_ingest/sweep.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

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

// What the hub uses of the modules above it and beside it.
void install_mesh_services() {
    using namespace brek;
    mesh::services_hook().update([](mesh::Services& s) {
        s.ensure_pane_worker = [](int64_t id, const std::string& name, const std::string& machine) {
            inbox_to_pane::ensure_for(id, name, machine);
        };
        s.stop_pane_workers = [](const std::string& name) { inbox_to_pane::stop_all_for_session(name); };
        s.start_pane_workers = [] { inbox_to_pane::start_all(); };
        s.tell_manager = [](const session_log::TmuxSessionRecord& r) {
            (void)session_log::manager_notice::maybe_tell_manager(r);
        };
        s.interrupt_and_inject = [](int64_t id, const std::optional<std::string>& from_machine, const std::string& from,
                                    const std::optional<std::string>& message) {
            return session_tools::interrupt_and_inject(id, message, from, std::nullopt, from_machine);
        };
        s.inline_house_rules = [](const session_log::TmuxSessionRecord& r) {
            auto rules = house_rules::inline_rules(house_rules::RuleCtx::for_record(r));
            return rules.value_or(std::string());
        };
        s.open_decisions = [] {
            mesh::Json out = mesh::Json::array();
            for (const auto& d : decisions::open_decisions()) out.push_back(mesh::Json::parse(d.dump()));
            return out;
        };
        s.answer_decision = [](const std::string& id, const std::string& answer) -> Result<mesh::Json> {
            auto outcome = decisions::answer_with(id, answer);
            if (auto* taken = std::get_if<decisions::Outcome::Taken>(&outcome.value))
                return mesh::Json::parse(taken->record.to_json().dump());
            if (auto* closed = std::get_if<decisions::Outcome::AlreadyClosed>(&outcome.value))
                return fail(fmt::format("decision {} is already closed (by {})", id, closed->record.by));
            return fail(std::get<decisions::Outcome::Refused>(outcome.value).message);
        };
        s.report_receipt = [](const mesh::Json& body) {
            auto reply = receipts::http_report(nlohmann::json::parse(body.dump()), receipts::Reporter::Phone);
            return std::pair<int, mesh::Json>(reply.status, mesh::Json::parse(reply.body.dump()));
        };
        s.phone_prefs = [] {
            auto prefs = phone::load();
            return std::pair(prefs.notify_done, prefs.notify_questions);
        };
        s.close_stale_gates = [] { (void)gate_outbox::close_stale(); };
        s.start_transcript_sweep = [] { transcript_ingest::start_sweep(); };
        s.start_pull_inbox = [] { pull_inbox::start(); };
        s.start_system_watch = [] { system_watch::start(); };
        s.start_fleet_node_provision = [] { fleet_node_provision::start(); };
    });
    // Durable delivery finds other machines through the mesh, and leaves a remote
    // machine's sessions to it when that machine is the chosen hub.
    auto delivery = agent_delivery::services();
    delivery.resolve_machine = [](const std::string& id) { return mesh::resolve_machine_for_mesh(id); };
    delivery.leaves_to_hub = [](const tmux::RemoteMachine& m) { return hub::leaves_to_hub(m); };
    agent_delivery::set_services(std::move(delivery));
}

}  // namespace

extern "C" BREK_EXPORT int32_t brek_mesh_start(uint16_t port) {
    return brek::ffi::guard([&]() -> int32_t {
        static std::once_flag once;
        std::call_once(once, install_mesh_services);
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
