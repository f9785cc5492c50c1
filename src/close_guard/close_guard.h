#pragma once
// May this session be closed now? The close guard weighs the reasons against
// closing (reasons.h), who is asking (the project's Manager rule, ownership
// through delegation and goals) and whether the user agreed: a yes given in
// the caller's pane after a refusal, or to the Manager above all projects.
// Refusals are remembered for 30 minutes and handover grants for 24 hours,
// in this process only.
//
// The caller id is always the session the tool server proved from the
// connection (the calling process and its pane), never a tool argument: the
// user's yes is read from the caller's own pane, so a claimed caller could
// borrow another session's yes.

#include "close_guard/reasons.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::close_guard {

enum class Allowed { Idle, UserYes, Handover, BrekUserYes };
// "Idle", "UserYes", "Handover" or "BrekUserYes".
std::string_view name(Allowed reason);

struct Decision {
    std::optional<Allowed> allowed;  // set when the close may go ahead
    std::string refusal;             // the text for the calling agent otherwise

    bool is_allowed() const { return allowed.has_value(); }
    static Decision allow(Allowed why) { return {why, {}}; }
    static Decision refuse(std::string text) { return {std::nullopt, std::move(text)}; }
};

struct ManagerInfo {
    std::optional<int64_t> address;
    std::string tmux_name;
    int64_t session_id = 0;
    int64_t project_id = 0;  // the project that was asked
};

enum class Exception { ClosesItself, BrekUserYes, None };

std::optional<int64_t> resolve_caller(bool given, int64_t caller);
std::optional<ManagerInfo> project_manager_of(std::optional<int64_t> project_id);
// The refusal text when the caller is not the project's Manager.
std::optional<std::string> manager_rule(const std::optional<ManagerInfo>& manager, std::optional<int64_t> caller,
                                        int64_t session_id, std::string_view tmux_name);
Exception exception(bool given, int64_t caller, int64_t session_id, bool user_yes, bool caller_is_brek);

// The whole check; see the file comment for where `caller` comes from.
Decision check(int64_t session_id, bool caller_given, int64_t caller, bool user_yes, bool brek_yes);

Decision decide(const std::vector<std::string>& reasons, bool user_yes, std::optional<double> refused_at,
                std::optional<double> answered_at, bool handover, double now);

void allow_handover_close(int64_t new_manager, int64_t session_id);
bool handover_allowed(int64_t caller, int64_t session_id, double now);
bool brek_yes_is_fresh(std::optional<double> answered_at, double now);

bool manager_owns(sql::Connection& conn, const ManagerInfo& manager, int64_t session_id);
bool manager_owns_by_chain(sql::Connection& conn, const ManagerInfo& manager, int64_t session_id);

// Wall-clock seconds; 0 before 1970.
double now();

// Whether the voice bridge reports a live voice session owned by the session.
// The voice module installs it when it starts; until then nobody holds the floor.
void set_voice_hold_probe(std::function<bool(int64_t session_id)> probe);

namespace detail {
// Forgets refusals and grants, as a restart does.
void forget_all();
// Records a refusal at a given time (tests of the 30-minute window).
void remember_refusal(int64_t caller, int64_t session_id, double at);
std::optional<double> remembered(int64_t caller, int64_t session_id);
}  // namespace detail

}  // namespace brek::close_guard
