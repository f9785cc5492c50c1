#pragma once
// The choice of the hub machine: of the user's machines, one may be the hub,
// kept as a small record in ~/.brek/hub.json on each. A new choice replaces the
// stored one only when it is strictly newer; other modules ask whether a remote
// machine is the hub while this one is not, and then leave its work to it.

#include "remote_machine/remote_machine.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brek::hub {

struct HubRecord {
    std::string host;
    std::vector<std::string> hosts;
    double set_at_ms = 0;
    std::string set_by;
};

// ~/.brek/hub.json; nothing when HOME is unset.
std::optional<std::filesystem::path> path();
// The record in that file; nothing when it is missing, unreadable or invalid.
std::optional<HubRecord> load(const std::filesystem::path& file);
std::optional<HubRecord> current();
// {"host","hosts","set_at_ms","set_by"} or null.
nlohmann::ordered_json current_json();
nlohmann::ordered_json to_json(const HubRecord& record);

// Stores the record when it is strictly newer than the stored one; emits
// "hub_changed" after storing. A choice dated more than ten minutes ahead of
// this machine's clock is refused: it would pin the choice against every
// later one.
bool accept(HubRecord record);

// This machine's names: the Avahi host name, then the system host name.
const std::vector<std::string>& own_names();
std::optional<std::string> own_name();
// Lower case, no trailing dot, no domain suffix; addresses kept whole.
std::string bare_name(std::string_view name);
bool names_machine(const HubRecord& record, const std::vector<std::string>& names);
// True when a hub is chosen, this machine is not it, and `machine` is.
bool leaves_to_hub(const remote_machine::RemoteMachine& machine);

namespace detail {
// Tests: stands in for this machine's names.
void set_own_names(std::vector<std::string> names);
// Tests: works the names out again at the next use.
void forget_own_names();
}

}  // namespace brek::hub
