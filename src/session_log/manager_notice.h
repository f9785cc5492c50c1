#pragma once
// Keeping agents told who their Manager is: one notice per agent and Manager,
// a notice to every open session of a project that gets a Manager of its own,
// and the "Your Manager" line of a delegated agent's brief.

#include "session_log/managers.h"
#include "session_log/record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace brek::session_log {

// Sends every open session of the project other than the new Manager a system
// message naming the Manager; gives how many were told.
size_t project_got_manager(int64_t project_id, const TmuxSessionRecord& manager);

namespace manager_notice {

// (agent session id, Manager session id, the top-level Manager stands in)
using Told = std::tuple<int64_t, int64_t, bool>;

std::string manager_line(std::optional<int64_t> project_id);
std::string manager_line_from(std::optional<int64_t> project_id, const std::optional<EffectiveManager>& manager);
// Tells a registering non-Manager session its Manager, once per run and Manager.
bool maybe_tell_manager(const TmuxSessionRecord& session);
// True when the triple was new (it is recorded).
bool first_time(const Told& told);
bool send(const TmuxSessionRecord& to, const std::string& text);

namespace detail {
// Empties the told set, as a restart does (tests).
void forget_told();
}  // namespace detail

}  // namespace manager_notice
}  // namespace brek::session_log
