// Joins the fleet to the tools that reach other computers: the slots that the
// session tools, the delegation, the Brek route, durable delivery, the goal
// ledger and the rest pass leave for the fleet are filled here.

#include "hub_relay/install.h"

#include "agent_delivery/agent_delivery.h"
#include "base/json.h"
#include "brek_route/brek_route.h"
#include "delegation/delegation.h"
#include "fleet_link/fleet_link.h"
#include "fleet_status/fleet_status.h"
#include "goals/goals.h"
#include "hub_relay/hub_relay.h"
#include "manager_route/manager_route.h"
#include "rest_pass/rest_pass.h"
#include "session_log/records.h"
#include "session_tools/callers.h"
#include "session_tools/directory.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"
#include "system_watch/system_watch.h"
#include "node_client/mesh_machine.h"
#include "voice_tool/voice_tool.h"


namespace brek::hub_relay {

using json = nlohmann::json;

namespace {

manager_route::Tag tag_of(session_tools::DirectTag tag) {
    switch (tag) {
        case session_tools::DirectTag::Quick: return manager_route::Tag::Quick;
        case session_tools::DirectTag::UserNamed: return manager_route::Tag::UserNamed;
        case session_tools::DirectTag::Emergency: return manager_route::Tag::Emergency;
    }
    return manager_route::Tag::Quick;
}

session_tools::RouteVerdict route(const session_log::TmuxSessionRecord& from, const session_log::TmuxSessionRecord& to,
                                  std::optional<session_tools::DirectTag> tag) {
    std::optional<manager_route::Tag> t;
    if (tag) t = tag_of(*tag);
    // A target on another computer arrives as its relay address.
    const auto address = parse_address(to.tmux_name);
    const manager_route::Verdict v = address ? manager_route::check_relay(from, address->machine, address->id, t)
                                             : manager_route::check_row(from, to, t);
    session_tools::RouteVerdict out;
    if (const auto* direct = std::get_if<manager_route::Direct>(&v)) {
        out.kind = session_tools::RouteVerdict::Kind::Direct;
        out.manager_id = direct->manager.session_id;
    } else if (const auto* refuse = std::get_if<manager_route::Refuse>(&v)) {
        out.kind = session_tools::RouteVerdict::Kind::Refuse;
        out.refusal = refuse->text;
        out.manager_id = refuse->manager.session_id;
    }
    return out;
}

// The peers' answers as the fleet merges take them: the answer, or the failure's text.
fleet_status::PeerAnswers peer_answers(const std::vector<std::pair<std::string, Result<json>>>& answers) {
    fleet_status::PeerAnswers out;
    for (const auto& [peer, answer] : answers) {
        if (answer) out.emplace_back(peer, *answer);
        else out.emplace_back(peer, answer.error().message);
    }
    return out;
}

}  // namespace

void install_services() {
    {
        session_tools::update_messaging_services([](session_tools::MessagingServices& s) {
            s.route = route;
            s.send_cc = [](const session_log::TmuxSessionRecord& from, int64_t manager_id, const std::string& text) {
                auto row = session_log::load_session(manager_id);
                if (row && *row) manager_route::send_cc(from, manager_route::Party::from(**row), text);
            };
            // The origin is the one the tool server proved, never one the arguments carry.
            s.relay_accept = [](const json& arguments, const session_tools::Caller& caller) -> Result<std::string> {
                json copy = arguments;
                if (copy.is_object()) {
                    if (caller.origin_machine) copy["origin_machine"] = *caller.origin_machine;
                    else copy.erase("origin_machine");
                }
                return accept(copy);
            };
            s.send_to_address = [](const session_tools::RelayAddress& a, const session_log::TmuxSessionRecord& from,
                                   const std::string& body, const std::optional<std::string>& message_id) {
                return send_to_address(Address{a.machine, a.id}, from, body, message_id);
            };
            s.send_to_project = [](const std::string& machine, int64_t project, const session_log::TmuxSessionRecord& from,
                                   const std::string& body, const std::optional<std::string>& message_id) {
                return send_to_project(machine, project, from, body, message_id);
            };
            s.is_peer = [](const std::string& machine) { return fleet_link::is_peer(machine); };
            s.peer_runs_brek = [](const std::string& machine) { return peer_runs_brek(machine); };
            s.converse_brek = brek_route::converse_brek;
            s.peers = [] { return fleet_link::peers(); };
        });
        brek_route::peer_send_hook().set([](const std::string& peer, const std::string& machine, const json& arguments,
                                            const session_tools::Caller& caller) -> Result<std::string> {
            const auto me = BREK_TRY(session_tools::converse_caller(caller));
            const auto message = brek::json::text_member(arguments, "message");
            if (!message || message->empty()) return fail("missing 'message'");
            const std::optional<std::string> for_machine = machine == peer ? std::nullopt : std::optional(machine);
            return send_to_brek(peer, for_machine, *message, me, brek::json::text_member(arguments, "message_id"));
        });
        session_tools::set_directory_services(session_tools::DirectoryServices{
            [](const std::string& tool, const json& arguments) {
                std::vector<std::pair<std::string, Result<json>>> out;
                for (auto& [peer, answer] : ask_peer_breks(tool, arguments)) out.emplace_back(peer, std::move(answer));
                return out;
            },
            [](const std::vector<std::string>& answered) {
                const auto hubs = fleet_link::hub_names();
                std::vector<std::string> out;
                for (const auto& peer : fleet_link::peers())
                    if (std::find(answered.begin(), answered.end(), peer) == answered.end() &&
                        std::find(hubs.begin(), hubs.end(), peer) == hubs.end())
                        out.push_back(peer);
                return out;
            },
            manager_route::describe_local,
            serve_transcript_page,
            [](json own, const std::vector<std::pair<std::string, Result<json>>>& answers,
               const std::vector<std::string>& without_brek) {
                return fleet_status::merge_machine_status(std::move(own), peer_answers(answers), without_brek);
            },
        });
        delegation::services_hook().update([](delegation::Services& s) {
            s.spawn_peer_for = spawn_peer_for;
            s.delegate_on_peer = delegate_on_peer;
            s.fleet_name = [] { return fleet_link::self_name(); };
        });
        auto delivery = agent_delivery::services();
        delivery.forward_to_hub = [](const agent_inbox::InboxEntry& entry, int64_t inbox_id, const std::string& tmux_name,
                                     int64_t session_id, const std::string& machine, const tmux::RemoteMachine& route) {
            return forward_to_hub(entry, inbox_id, tmux_name, session_id, machine, route);
        };
        agent_delivery::set_services(std::move(delivery));
        // The sidebar's machine groups: this Mac's agents merged with every peer Brek's.
        session_tools::FleetServices fleet;
        fleet.self_name = [] { return fleet_link::self_name().value_or(system_watch::local_name()); };
        fleet.reading = [] { return system_watch::current().to_json(); };
        fleet.sidebar_groups = [] {
            const std::string self = fleet_link::self_name().value_or(system_watch::local_name());
            const auto peers = peer_answers(ask_peer_breks("rest_agents", json{{"action", "status"}}));
            return fleet_status::sidebar_groups(fleet_status::merge(self, rest_pass::status({}), peers));
        };
        session_tools::set_fleet_services(std::move(fleet));
        rest_pass::PEER_RUNS_BREK.set([](std::string_view machine) { return peer_runs_brek(std::string(machine)); });
        goals::set_peer_test([](std::string_view machine) { return peer_runs_brek(std::string(machine)); });
    }
}

void install_voice_link() {
    voice_tool::fleet_link_hook().update([](voice_tool::FleetLink& link) {
        link.self_name = [] { return fleet_link::self_name(); };
        link.owner_for_ref = [](const std::string& ref) { return fleet_link::owner_for_ref(ref); };
        link.call_tool_on = [](const std::string& machine, const std::string& tool, const json& arguments,
                               const std::string& origin_ref,
                               std::chrono::seconds limit) -> Result<voice_tool::CarriedAnswer> {
            auto answer = BREK_TRY(carry_tool_call(machine, mesh::resolve_machine_for_mesh(machine), tool, arguments,
                                                   origin_ref, static_cast<double>(limit.count())));
            return voice_tool::CarriedAnswer{std::move(answer.text), answer.is_error};
        };
    });
}

}  // namespace brek::hub_relay
