#pragma once
// At every start of the application the core makes sure this computer's fleet
// node runs as a systemd user service that starts the executable installed
// beside the application, with the current ports of the voice bridge and the
// tool server. The unit is written only when its text changed (0600, through
// a temporary file and a rename), the unit it replaces is kept once, and the
// service is restarted through `systemctl --user`; when the node does not
// come back, the top-level Manager is told. Only an installed copy (under
// /usr or /opt) does this, so a development build never takes the service over.
// Without a user service manager the steps are logged as a plan instead.

#include "fleet_node_provision/unit.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::fleet_node_provision {

// Starts the job once per process on a thread of its own.
void start();
// The job itself (what the thread runs).
void run();
// Stores a "system_nudge" for the top-level Manager.
void tell_brek(const std::string& message);

// `systemctl --user` as the restart needs it.
struct Systemctl {
    std::string unit = std::string(fleet_node_unit::kUnitName);
    // Runs systemctl --user with the arguments: (exit code, error output);
    // -1 for a signal, -1 and the failure for a program that cannot start.
    std::pair<int, std::string> run(const std::vector<std::string>& args) const;
    // True when a user service manager answers.
    bool available() const;
    fleet_node_unit::ServiceManager manager() const;
};

struct Paths {
    std::filesystem::path fleet;        // ~/.brek/fleet
    std::filesystem::path state;        // ~/.brek/fleet/state
    std::filesystem::path node_state;   // ~/.brek/fleet/state/fleet
    std::filesystem::path socket;       // ~/.brek/fleet/control.sock
    std::filesystem::path log;          // ~/.brek/fleet/node.log
    std::filesystem::path kept;         // ~/.brek/fleet/unit-before-rewrite.service
    std::filesystem::path unit;         // ~/.config/systemd/user/brek-fleet-node.service
    static Paths under(const std::filesystem::path& home);
};

// The tool server's port from the application's configuration (mcpHttpPort, 1..65535), else 54322.
uint16_t mcp_port();

namespace detail {
// Tests name the running executable and keep the back-off from sleeping.
void set_executable(std::optional<std::filesystem::path> path);
// Where an installed copy may lie besides /usr and /opt.
void set_install_root(std::optional<std::filesystem::path> root);
void set_sleep(std::function<void(uint32_t)> sleep);
void reset();
}  // namespace detail

}  // namespace brek::fleet_node_provision
