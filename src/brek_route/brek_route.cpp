#include "brek_route/brek_route.h"

#include "base/log.h"
#include "base/text.h"
#include "session_log/activity.h"
#include "session_log/current_manager.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brek::brek_route {

namespace {

using json = nlohmann::json;

constexpr const char* kComm = "brek::comm";

Hook<PeerSend> s_peer_send;

Result<std::optional<session_log::TmuxSessionRecord>> brek_manager() {
    const auto project = BREK_TRY(session_log::brek_project_id());
    if (!project) return std::optional<session_log::TmuxSessionRecord>{};
    auto rows = BREK_TRY(session_log::sessions_for_project_id(*project));
    return session_log::current_manager(std::move(rows), 0);
}

bool answers_here(const std::string& machine) {
    if (machine == "local" || machine == "host") return true;
    if (text::ascii_lower(text::trim(session_tools::self_name())) == machine) return true;
    // A peer with a Brek of its own answers for itself, even where agents of it are mirrored here.
    if (const auto s = session_tools::messaging_services(); s.is_peer(machine) && s.peer_runs_brek(machine)) return false;
    // This computer answers for machines where it runs agents and that have no Brek of their own.
    auto open = session_log::open_agent_machines();
    if (!open) return false;
    return std::any_of(open->begin(), open->end(),
                       [&](const std::string& m) { return text::ascii_lower(text::trim(m)) == machine; });
}

}  // namespace

Hook<PeerSend>& peer_send_hook() { return s_peer_send; }

std::string with_brek_note(const std::string& answer, const std::string& address, const std::optional<std::string>& note) {
    json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) parsed = json{{"answer", answer}};
    if (!parsed.is_object()) return parsed.dump();
    parsed["address"] = address;
    if (note) parsed["note"] = *note;
    return parsed.dump();
}

Result<std::string> converse_brek(const std::string& machine_in, const json& arguments,
                                  const session_tools::Caller& caller) {
    const std::string machine = text::ascii_lower(text::trim(machine_in));
    const std::string address = "brek@" + machine;
    const auto messaging = session_tools::messaging_services();
    if (answers_here(machine)) {
        const auto manager = BREK_TRY(brek_manager());
        if (!manager) return fail(fmt::format("{}: this Mac's Brek has no open session now", address));
        json copy = arguments;
        for (const char* key : {"session", "to_session", "name"}) copy.erase(key);
        copy["to_session_id"] = manager->id;
        const std::string answer = BREK_TRY(session_tools::tool_converse(copy, caller));
        return with_brek_note(answer, address, std::string("this Mac's Brek"));
    }
    auto send = s_peer_send.get();
    if (send && messaging.is_peer(machine) && messaging.peer_runs_brek(machine)) {
        BREK_TRY(session_tools::converse_caller(caller));
        const std::string answer = BREK_TRY((*send)(machine, machine, arguments, caller));
        return with_brek_note(answer, address, fmt::format("the {}'s Brek", session_tools::fleet_label(machine)));
    }
    if (send) {
        BREK_TRY(session_tools::converse_caller(caller));
        for (const auto& peer : messaging.peers()) {
            if (!messaging.peer_runs_brek(peer)) continue;  // only a Brek can manage a machine for us
            auto answer = (*send)(peer, machine, arguments, caller);
            if (answer)
                return with_brek_note(*answer, address,
                                      fmt::format("{} has no Brek of its own; answered by {}", machine,
                                                  session_tools::fleet_label(peer)));
            log::info(kComm, "converse: {} not via {}: {}", machine, peer, answer.error().message);
        }
    }
    return fail(fmt::format(
        "no Brek answers for {}: it is not a fleet machine that runs Brek, and no Brek manages it. Fleet names: "
        "rest_agents status lists each machine and its home",
        machine));
}

bool caller_is_brek_in(const session_tools::Caller& caller, int64_t project_id) {
    auto project = session_log::brek_project_id();
    if (!project || !*project || **project != project_id || !caller.session_id) return false;
    auto row = session_log::load_session(*caller.session_id);
    if (!row || !*row) return false;
    if (auto manager = brek_manager(); manager && *manager && (*manager)->id == (*row)->id) return true;
    return (*row)->project_id == project_id && ((*row)->role == "manager" || (*row)->role == "pm");
}

}  // namespace brek::brek_route
