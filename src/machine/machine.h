#pragma once
// Machine identity, the machines of the application's configuration, and the
// home folders of machines (so that "~" can be expanded for any of them).

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::machine {

// Strips Unicode White_Space from both ends (not only ASCII blanks: names
// pasted from elsewhere carry no-break and ideographic spaces too).
std::string_view trim(std::string_view text);

// True for a name that means this computer: after trimming, empty, "local" or
// "host" (case-sensitive: "Local" names another machine).
bool is_local(std::string_view name);
bool is_remote(std::string_view name);

// "local" for a local name, else the trimmed name (case unchanged).
std::string_view canonical(std::string_view name);

// The canonical machine id of a name as an owned text.
std::string machine_id_new(std::string_view name);

// One canonical machine id. Two ids are the same machine when their texts are
// equal byte for byte.
class MachineId {
public:
    static MachineId from_name(std::string_view name) { return MachineId(machine_id_new(name)); }
    static MachineId local() { return MachineId("local"); }

    const std::string& str() const { return m_id; }
    bool is_local() const { return machine::is_local(m_id); }
    bool is_remote() const { return !is_local(); }
    bool operator==(const MachineId&) const = default;

private:
    explicit MachineId(std::string id) : m_id(std::move(id)) {}
    std::string m_id;
};

// The machine of one session.
class MachineRef {
public:
    explicit MachineRef(MachineId id) : m_id(std::move(id)) {}
    // The machine of the session row with that id; nothing for an unknown
    // session or a failed lookup.
    static std::optional<MachineRef> for_session(int64_t session_id);

    const MachineId& id() const { return m_id; }
    bool is_local() const { return m_id.is_local(); }
    bool is_remote() const { return m_id.is_remote(); }
    // The machine's home folder (home_dir).
    std::optional<std::string> home() const;
    // The path as the session registry keeps project paths of this machine.
    std::string normalize_path(std::string_view path) const;
    bool operator==(const MachineRef&) const = default;

private:
    MachineId m_id;
};

// Trimmed "id" of every element of config.json's "machines" that has a text
// id, in file order (empty ids and duplicates kept). Empty on any failure.
std::vector<std::string> configured_ids();

// A machine reached through the fleet rather than configured for SSH: the
// trimmed name is neither empty nor local, the list is not empty, and the name
// equals none of its entries.
bool is_peer_among(std::string_view name, const std::vector<std::string>& configured);
bool is_peer(std::string_view name);

// The extra names a configured machine record can be reached under besides its
// "host": its "alternateHosts" texts, then the "host" of each of its
// "transports", trimmed, without empties and without repeats of the host or of
// each other (ASCII case ignored), in that order.
std::vector<std::string> configured_route_hosts(const nlohmann::json& record);

// Writes config.json's machines into cs_machines (insert when missing, then
// update label, kind and connection columns; the home path and creation time
// stay). Gives the number written; 0 without a file or "machines" array; an
// error for a file that is not JSON (nothing is written then) or the first
// failing statement.
Result<size_t> seed_machines_from_config(sql::Connection& conn);

// seed_machines_from_config on a background connection of sessions.db.
Result<size_t> sync_config_to_db();

// The home folder of a machine: HOME for this computer; for another machine
// the cached path, else the path stored in cs_machines, else what the remote
// lookup answers (then cached and stored). Nothing when it is not known.
std::optional<std::string> home_dir(std::string_view machine);

// The absolute home path stored for an id in cs_machines, or nothing (also on
// any database error, and for a stored path that is not absolute).
std::optional<std::string> stored_home(sql::Connection& conn, std::string_view id);

// Asks another machine for its home folder: runs `printf %s "$HOME"` there as a
// read-only command with a 10 s limit and gives its raw output, or nothing when
// the machine is unknown or the command fails. The remote-command layer
// installs the real lookup; until then every remote home is unknown.
using RemoteHomeLookup = std::function<std::optional<std::string>(const MachineId&)>;
void set_remote_home_lookup(RemoteHomeLookup lookup);

// Starts, once per process, the "machine-home-warm" thread, which looks up the
// home folder of every remote machine in cs_machines that has none stored.
void warm_homes();

// One warming pass on the given connection (the warming thread's work).
void warm_homes_pass(sql::Connection& conn);

// Expands "~" and "~/..." against the machine's home folder; any other path,
// and every path of a machine whose home is unknown, comes back trimmed.
std::string expand_home(std::string_view machine, std::string_view path);

namespace detail {
// Tests only: forgets every cached home folder and the installed remote lookup.
void reset_for_tests();
}  // namespace detail

}  // namespace brek::machine
