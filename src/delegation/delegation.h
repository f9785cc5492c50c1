#pragma once
// Handing a task to a new agent session: the brief it starts with (the task,
// its goals, how to work here, whom to report to), the delegate tool that
// checks the folder, the Manager rules and the routing rule, starts the agent
// and records who delegated it, and the roll call that tells a project's
// sessions who their new Manager is.
//
// The caller is the session the tool server proved; ids written into the
// arguments are never read.

#include "base/error.h"
#include "base/hook.h"
#include "session_log/record.h"
#include "session_tools/session_tools.h"
#include "session_tools/verify.h"
#include "tmux/machine.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::delegation {

// ---- roll call

// "[brek-system] 👔 <display> (<label>) is now the Manager for project "<p>". ..."
std::string roll_call_body(int64_t manager_id, const std::string& display, const std::string& project);
// Tells every other agent session of the Manager's project who its Manager is;
// how many were told.
size_t manager_roll_call(const std::string& tmux_name, const std::string& machine, int64_t session_id,
                         const std::string& display, const std::string& project);

// ---- the brief

std::string delegate_brief_header(const std::string& project);
std::string report_back_footer(std::optional<int64_t> caller_id);
std::string relay_report_back_footer(const std::string& home, int64_t home_id);

// A relayed delegation: what the asking Mac's Brek says of itself.
struct SpawnOrigin {
    std::optional<int64_t> project_id;
    std::string from_session;
    std::optional<std::string> home;
    std::optional<int64_t> home_id;
    bool is_manager = false;

    // "P<project>@<home>" when both are known.
    std::optional<std::string> manager_address() const;
};
// None without `relay_spawn`; the refusal when a relay_spawn does not come from a fleet peer.
Result<std::optional<SpawnOrigin>> spawn_origin(const nlohmann::json& arguments, const session_tools::Caller& caller);

struct BriefInput {
    std::string project;               // the project's name
    std::string task_text;             // task, goal block and hint block
    std::string machine;
    std::string session;
    bool manager = false;
    std::optional<int64_t> caller_id;  // the proven delegator
    std::optional<SpawnOrigin> origin;
    std::optional<int64_t> project_id;  // the project chosen for the new session
};
std::string compose_brief(const BriefInput& input);

// ---- what the delegation needs from the layers above (the goal ledger, the
// journal, the failure watch, recall and the fleet). Empty members: no such
// service here (no goals can be given, no peer takes a delegation).
struct Services {
    // Reads every goal object, then creates them in order; the ids, or the first error's text.
    std::function<Result<std::vector<int64_t>>(int64_t project_id, const nlohmann::json& goals,
                                               std::optional<int64_t> created_by)>
        create_goals;
    // The brief's goal block for the ids (with this Mac's fleet name when given).
    std::function<std::string(const std::vector<int64_t>& ids, const std::optional<std::string>& machine)> goals_block;
    std::function<void(int64_t goal_id, int64_t session_id)> set_goal_owner;
    std::function<void(int64_t goal_id, const std::string& owner_ref)> set_goal_owner_ref;
    std::function<void(int64_t goal_id, std::optional<int64_t> actor, const std::string& note)> drop_goal;
    std::function<std::optional<std::string>(int64_t goal_id)> goal_title;
    // The journal's project of a folder.
    std::function<std::optional<int64_t>(const std::string& folder)> project_for_path;
    // Watches a started agent's pane for a failed launch (its own thread).
    std::function<void(int64_t id, const std::string& tmux_name, const std::optional<tmux::RemoteMachine>& machine)>
        watch_launch;
    // The recall hints of an engineer's brief: (hint block, hints to record as shown).
    std::function<std::pair<std::string, nlohmann::json>(int64_t project_id, const std::string& search_text)>
        brief_hints;
    std::function<void(int64_t session_id, const nlohmann::json& hints)> note_brief_shown;
    // The fleet peer that runs its own Brek for a machine.
    std::function<std::optional<std::string>(const std::string& machine)> spawn_peer_for;
    // The whole delegation handed to the peer's Brek; its answer text.
    std::function<Result<std::string>(const std::string& peer, const nlohmann::json& arguments,
                                      const std::optional<session_log::TmuxSessionRecord>& caller, bool manager)>
        delegate_on_peer;
    // This Mac's fleet name, when it has one.
    std::function<std::optional<std::string>()> fleet_name;
};
Hook<Services>& services_hook();

// ---- the tool

Result<std::string> tool_delegate(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                  const session_tools::VerifyPacing& pacing = {});

}  // namespace brek::delegation
