#include "session_tools/close.h"

#include "base/json.h"
#include "base/log.h"
#include "close_guard/close_guard.h"
#include "mcp_handler/context.h"
#include "session_log/activity.h"
#include "session_log/delegation.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/services.h"
#include "tmux/sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "brek_core::close_guard";
constexpr const char* kMissing = "missing 'session_id' (use the stable id from search_sessions)";

bool is_listed(const std::vector<tmux::TmuxSession>& list, const std::string& name) {
    for (const auto& s : list)
        if (s.name == name) return true;
    return false;
}

bool is_brek_manager(std::optional<int64_t> caller) {
    if (!caller) return false;
    auto top = session_log::brek_project_id();
    if (!top || !*top) return false;
    if (auto row = session_log::load_session(*caller); row && *row)
        if (session_log::manager_project_of_row(**row) == **top) return true;
    auto address = session_log::manager_address_of_project(**top);
    return address && *address && **address == *caller;
}

json refused(const session_log::TmuxSessionRecord& row, const std::string& reason) {
    json out = json::object();
    out["reason"] = reason;
    out["session"] = row.tmux_name;
    out["session_id"] = row.id;
    out["status"] = "refused";
    return out;
}

}  // namespace

bool voice_hold_is_owned_by(std::string_view owner, int64_t session_id, std::optional<int64_t> owner_session_id) {
    return owner == "id:" + std::to_string(session_id) || (owner_session_id && *owner_session_id == session_id);
}

bool floor_released(const json& answer) { return brek::json::text_member(answer, "status") == "released"; }

Result<std::string> close_session_by_id(const json& arguments, const Caller& caller_in) {
    const auto id = mcp_handler::optional_id(arguments, "session_id");
    if (!id) return fail(kMissing);
    if (auto refusal = refuse_remote_caller(caller_in, "close_session")) return fail(*refusal);
    const std::optional<int64_t> caller =
        caller_in.session_id ? close_guard::resolve_caller(true, *caller_in.session_id) : std::nullopt;
    const json* yes = brek::json::member(arguments, "user_yes");
    const bool user_yes = yes && yes->is_boolean() && yes->get<bool>();

    auto loaded = session_log::tmux_session_by_id(*id);
    if (!loaded || !*loaded || (*loaded)->status == "closed") return close_session_unguarded(arguments);
    const auto row = std::move(**loaded);

    bool waived = false;
    if (caller) {
        if (*caller == row.id) {
            log::info(kLog, "close_guard: #{} closes itself", row.id);
            return close_session_unguarded(arguments);
        }
        if (user_yes && is_brek_manager(caller)) {
            log::info(kLog, "close_guard: #{} by Brek {} with user_yes: the Manager rule is waived", row.id, *caller);
            waived = true;
        }
    }
    if (!waived) {
        const auto manager = close_guard::project_manager_of(row.project_id);
        const bool is_manager = manager && caller && (*caller == manager->session_id || manager->address == *caller);
        if (manager && !is_manager) {
            const std::string reason = fmt::format(
                "refused: only this project's Manager closes its sessions; ask {} to close it. Send: converse "
                "to_project_id={} message=\"Please close session {} ({}) if it is finished.\"",
                manager->tmux_name, manager->project_id, row.id, row.tmux_name);
            log::info(kLog, "close_guard: #{} by {}: {}", row.id, caller ? std::to_string(*caller) : "none", reason);
            json out = refused(row, reason);
            json ask = json::object();
            ask["name"] = manager->tmux_name;
            ask["project_id"] = manager->project_id;
            ask["session_id"] = manager->session_id;
            out["ask_manager"] = std::move(ask);
            return compact(out);
        }
    }
    const auto decision = close_guard::check(row.id, caller.has_value(), caller.value_or(0), user_yes, waived);
    if (!decision.is_allowed()) return compact(refused(row, decision.refusal));
    return close_session_unguarded(arguments);
}

Result<std::string> close_session_unguarded(const json& arguments) {
    const auto id = mcp_handler::optional_id(arguments, "session_id");
    if (!id) return fail(kMissing);
    auto loaded = BREK_TRY(session_log::tmux_session_by_id(*id));
    if (!loaded) return fail(fmt::format("no session row with id {}", *id));
    const auto row = std::move(*loaded);
    json out = json::object();
    out["machine_id"] = row.machine_id;
    out["session"] = row.tmux_name;
    out["session_id"] = row.id;
    if (row.status == "closed") {
        out["status"] = "already_closed";
        return compact(out);
    }
    json machine_arg = json::object();
    machine_arg["machine_id"] = row.machine_id;
    const tmux::Machine machine = BREK_TRY(resolve_machine(machine_arg));
    const auto listed = BREK_TRY(tmux::list_sessions(machine));
    const bool was_running = is_listed(listed, row.tmux_name);
    if (was_running) {
        if (auto killed = tmux::kill_session(row.tmux_name, machine); !killed) {
            const auto again = BREK_TRY(tmux::list_sessions(machine));
            if (is_listed(again, row.tmux_name)) return std::unexpected(killed.error());
        }
    }
    out["voice"] = services().release_voice_hold(row.id);
    services().stop_delivery(row.id);
    BREK_TRY_VOID(session_log::mark_tmux_session_closed_by_id(row.id));
    if (row.status == "resting") BREK_TRY(session_log::close_resting_session(row.id));
    out["status"] = "closed";
    out["was_running"] = was_running;
    return compact(out);
}

}  // namespace brek::session_tools
