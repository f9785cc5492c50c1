#pragma once
// The fleet node's systemd user unit, as pure pieces: where the node's
// executable is, its ten arguments, the exact unit text, whether to write it,
// and the restart sequence with its waits and retries over an abstract
// service manager. The start-up job (fleet_node_provision.h) drives the real one.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::fleet_node_unit {

inline constexpr std::string_view kUnitName = "brek-fleet-node.service";

struct Spec {
    std::filesystem::path executable;
    std::filesystem::path state_dir;
    std::filesystem::path control_socket;
    std::filesystem::path log_path;
    std::string serve_bridge;
    std::string serve_mcp;

    // executable, "dial", --state-dir, --control, --serve-bridge, --serve-mcp with their values.
    std::vector<std::string> arguments() const;
};

// The fleet-node executable beside the running application's executable.
std::optional<std::filesystem::path> bundled_binary(const std::filesystem::path& running_executable);
// True for an installed copy: a path inside /usr/ or /opt/, compared by whole components.
bool installed(const std::filesystem::path& path);
// "host:port" of a URL or address, or nothing.
std::optional<std::string> host_port(std::string_view url);

// One argument as systemd reads it on an Exec line: in double quotes, with
// backslash, quote, "%" and "$" escaped. A line break would end the directive
// and let a folder name add directives of its own, so it is refused.
Result<std::string> systemd_quote(std::string_view argument);
// The unit text; the same input gives the same bytes (it is compared byte for byte).
Result<std::string> unit_text(const Spec& spec);

struct Skip {
    std::string reason;
};
struct UpToDate {};
struct Write {};
using Decision = std::variant<Skip, UpToDate, Write>;
Decision decide(bool turned_off, bool has_node_state, bool executable_usable, const std::optional<std::string>& installed,
                const std::string& desired);

// What the restart needs of the user's service manager.
struct ServiceManager {
    std::function<bool()> loaded;            // the node's unit is active
    std::function<int()> stop;               // exit code
    std::function<void(uint32_t)> sleep_ms;
    // Reloads the unit files and enables and starts the unit: nothing on success,
    // else (exit code, error output).
    std::function<std::optional<std::pair<int, std::string>>()> start;
};

struct ReloadReport {
    int stop_exit = 0;
    uint32_t waited_ms = 0;
    uint32_t start_tries = 0;
};
// Stops the node, waits up to 10 s for it to go, then starts it with up to five
// tries (0.5, 1, 2 and 4 s apart). A start that reports failure while the unit
// is active counts as success.
Result<ReloadReport> reload(const ServiceManager& manager);

}  // namespace brek::fleet_node_unit
