#pragma once
// Putting idle agent sessions to rest and waking them: a rest closes the tmux
// session (and the agent in it) but keeps the registry row, marked resting
// with its reason and the agent's conversation id, so the same conversation
// resumes later. Four roads lead to a rest (the two-hour pass, the helper
// pass, the memory pass, a rest on request); waking resumes on demand. The
// status report shows every open agent with the verdict the two-hour pass
// would reach.

#include "base/error.h"
#include "base/hook.h"
#include "remote_machine/remote_machine.h"
#include "resting/candidates.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::rest_pass {

using Protected = std::vector<int64_t>;

nlohmann::json rest_idle(const Protected& protected_ids);
nlohmann::json rest_idle_helpers(const Protected& protected_ids);
nlohmann::json rest_for_memory(const Protected& protected_ids, size_t largest);
Result<nlohmann::json> rest_session(int64_t id, const Protected& protected_ids);

nlohmann::json rest_ids(const std::vector<resting::Candidate>& candidates, const std::vector<int64_t>& ids,
                        const std::string& reason, double now);
Result<void> rest_one_on(int64_t id, const std::string& tmux_name, const std::string& reason,
                         const std::optional<remote_machine::RemoteMachine>& machine, double idle_seconds);
Result<void> rest_one(int64_t id, const std::string& tmux_name, const std::string& reason, double idle_seconds);

Result<bool> wake_if_resting(int64_t id);
bool idle_rest_on(const nlohmann::json& helper_settings);

nlohmann::json status(const Protected& protected_ids);

// The flat interface's helper pass: protected ids as JSON text (anything but
// an array of integers protects nothing); the report as compact JSON.
std::string rest_idle_helpers_text(const std::optional<std::string>& protected_json);

// Whether another computer runs its own instance (its sessions are rested
// there); installed by the fleet layer, no by default.
extern Hook<bool(std::string_view machine_id)> PEER_RUNS_BREK;

}  // namespace brek::rest_pass
