#pragma once
// Which computer a call means and how to reach it: machine ids ("local",
// "host" and blank mean this computer), the ssh target of a configured
// machine from config.json, a machine's label, the note on a machine's load
// appended to start answers, and minute time stamps.

#include "base/error.h"
#include "session_tools/session_tools.h"
#include "tmux/machine.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

// "local" for blank, "local" and "host" (after trimming); otherwise the trimmed text.
std::string machine_id_new(std::string_view text);

// arguments[key] as a machine id when it is text that is not blank.
std::optional<std::string> optional_machine(const nlohmann::json& arguments, std::string_view key);

// The machine of a delegation: machine_id, else origin_machine (the proven
// relay origin), else the caller's own row's machine, else "local".
std::string delegate_machine(const nlohmann::json& arguments, const Caller& caller);

// This computer (a local Machine) or the ssh target of the configured machine
// arguments["machine_id"]. The id is looked up exactly as given (not trimmed).
Result<tmux::Machine> resolve_machine(const nlohmann::json& arguments);
// The same for one machine id.
Result<tmux::Machine> resolve_machine_id(std::string_view machine_id);

// The configured label of a machine (trimmed), else the id itself.
std::string fleet_label(std::string_view machine_id);

// "YYYY-MM-DD HH:MM" in UTC; times before 1970 work.
std::string format_unix_minute(double seconds);

// What the fleet listing and the load note need from the fleet layers above.
// Each has a default for a computer without a fleet.
struct FleetServices {
    // This computer's display name.
    std::function<std::string()> self_name;
    // The level line of a machine ("<name> is at <level>: <description>.")
    // and whether the level is "ok"; nothing when no reading is known.
    std::function<std::optional<std::pair<std::string, bool>>(std::string_view display_name)> local_level;
    // The fleet's groups for the sidebar and this computer's unreadable rows.
    std::function<nlohmann::json()> sidebar_groups;
    // This computer's machine status: its load reading as an object.
    std::function<nlohmann::json()> reading;
};
void set_fleet_services(FleetServices services);

// This computer's display name, and its level line ("<name> is at <level>: ...")
// with whether the level is ok; no line when nothing was read.
std::string self_name();
std::optional<std::pair<std::string, bool>> local_level();
// This computer's machine-status object ("machine", and its level line as read).
nlohmann::json machine_reading();

// {"self": name, "groups": [...], "unreadable": ...}.
nlohmann::json fleet_sidebar();

// The answer with a line on the target machine's load when it is not plainly
// ok (always for a relayed call, so the asking computer learns this one's level).
std::string with_machine_note(std::string answer, const Caller& caller, std::string_view machine);

namespace detail {
void reset_fleet_services();
}

}  // namespace brek::session_tools
