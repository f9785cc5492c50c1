#pragma once
// The core's client of the connectivity service. Every remote command, file
// copy and streamed command is offered here first; the caller goes its own way
// (ssh, scp) only when the answer is "not routed", never after a failure.
//
// The client is switched on by the activation marker `client-enabled` in the
// service's state folder (~/.brek/connectivity, or BREK_NODE_STATE_DIR), or by
// BREK_NODE_SOCKET. Each call looks again, so the marker takes effect at once.

#include "base/error.h"
#include <nlohmann/json_fwd.hpp>
#include "process.h"
#include "remote_machine/remote_machine.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::node_client {

using remote_machine::MachineConfig;
using remote_machine::NodeConfig;

// Three outcomes of a routed call: nothing (not routed: the client is not
// configured), the service's result, or its error text.
template <typename T>
using Routed = std::optional<Result<T>>;

struct Client {
    std::filesystem::path socket;
};

// The marker's exact content.
inline constexpr std::string_view kMarker = "brekd-client-v1\n";

// The service's state folder: BREK_NODE_STATE_DIR, else ~/.brek/connectivity.
std::filesystem::path state_dir();

// Nothing when the client is not configured; the client; or why its configuration is invalid.
Result<std::optional<Client>> configured_client();

// A configured machine of the application's configuration file.
struct MachineRecord {
    std::string id;
    std::string label;
    std::string kind;  // "local" or "ssh"
    std::string host;
    std::string user;
    std::optional<uint16_t> port;
    std::optional<std::string> identity_file;
    std::vector<std::string> route_hosts;
};

// The service's configuration of a machine record ("controller HOME unavailable" without HOME).
NodeConfig machine_config(const MachineRecord& record);
// The same for the application's JSON record of a machine, as it stands.
NodeConfig machine_config(const nlohmann::json& record);

// Runs argv through the service on the machine (none = this computer).
Routed<process::Output> execute_with_readiness(const std::optional<remote_machine::RemoteMachine>& machine,
                                               const std::vector<std::string>& argv, std::string_view input,
                                               process::Deadline deadline, bool require_tmux, bool read_only);

// The four ways callers run a command: with the caller's input or none (read
// only), with or without waiting for the remote tmux first.
Routed<process::Output> execute_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                           const std::vector<std::string>& argv, std::string_view input,
                                           process::Deadline deadline);
Routed<process::Output> execute_read_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                const std::vector<std::string>& argv, process::Deadline deadline);
Routed<process::Output> execute_tmux_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                const std::vector<std::string>& argv, std::string_view input,
                                                process::Deadline deadline);
Routed<process::Output> execute_tmux_read_if_enabled(const std::optional<remote_machine::RemoteMachine>& machine,
                                                     const std::vector<std::string>& argv, process::Deadline deadline);

enum class Direction { Pull, Push };

// Copies a file through the service; "ok" when the service confirmed the replacement.
Routed<std::string> transfer_if_enabled(const remote_machine::RemoteMachine& machine, const std::string& local_path,
                                        const std::string& remote_path, Direction direction,
                                        process::Deadline deadline);

// A prepared (not started) command that streams a script's output from the machine.
Routed<process::Command> stream_command_if_enabled(const remote_machine::RemoteMachine& machine,
                                                   const std::string& script, bool require_tmux);
// The streamed command of a script that needs the remote tmux.
Routed<process::Command> stream_if_enabled(const remote_machine::RemoteMachine& machine, const std::string& script);

}  // namespace brek::node_client
