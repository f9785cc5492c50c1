#pragma once
// The records that cross the connectivity service's wire: a configured machine
// (this computer, `local`, or a remote one reached over SSH), how a client
// reaches it, and the specs of tmux probes, transfers and tmux provisioning.
// The protocol, the operation store, the supervisor and the core all read and
// write them, so they sit here, below the supervisor. A machine's revision is a
// fingerprint the core and the service compute alike, so the compact JSON it
// hashes is fixed byte for byte.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::wire {

// One network route to a machine's SSH server.
struct Endpoint {
    std::string host;
    uint16_t port = 22;

    bool operator==(const Endpoint&) const = default;
    std::string display() const;  // host:port
};

struct MachineConfig {
    std::string id;
    bool local = false;
    std::string user;
    std::vector<Endpoint> endpoints;
    std::optional<std::string> identity_file;
    std::optional<std::string> known_hosts;
    std::optional<std::string> host_key_alias;
    std::string machine_uuid;

    bool operator==(const MachineConfig&) const = default;

    static Result<void> validate(const MachineConfig& config);
    static std::string revision(const MachineConfig& config);
    // Converts the application's own machine record (camelCase keys); `home`
    // is the home folder of the user who owns that configuration.
    static Result<MachineConfig> from_brek(const nlohmann::json& record, std::string_view home);

    Result<void> validate() const { return validate(*this); }
    std::string revision() const { return revision(*this); }
};

// A machine of a configuration source that could not be used.
struct ConfigurationIssue {
    uint64_t source_index = 0;
    std::optional<std::string> machine_id;
    std::string reason;

    bool operator==(const ConfigurationIssue&) const = default;
    nlohmann::json to_json() const;
};

inline constexpr size_t kMaxEndpoints = 8;
inline constexpr size_t kMaxMachineIdBytes = 128;

bool valid_endpoint(const Endpoint& endpoint);

// `path` quoted for an ssh `-o` option value.
std::string ssh_option_path(std::string_view path);

// True when the UTF-8 text holds a Unicode white-space or control character.
bool has_space_or_control(std::string_view text);
// True when the UTF-8 text holds a control character (spaces are fine).
bool has_control(std::string_view text);
// A machine identifier's shape: 1..128 bytes, no white space, no control character.
bool valid_machine_id(std::string_view id);

// Compact JSON of a record in its fixed key order.
std::string to_compact_json(const Endpoint& endpoint);
std::string to_compact_json(const MachineConfig& config);
std::string to_compact_json(const std::vector<MachineConfig>& configs);

// Reads records from JSON text. Unknown keys are ignored; a repeated key, a
// missing required key or a wrong type is an error.
Result<Endpoint> endpoint_from_json(const nlohmann::json& value);
Result<MachineConfig> machine_config_from_json(const nlohmann::json& value);
nlohmann::json to_json_value(const Endpoint& endpoint);

// ---- tmux, transfers, provisioning ---------------------------------------

struct TmuxProbe {
    std::optional<std::string> executable;
    std::string socket_name = "brek";

    Result<void> validate() const;
    nlohmann::json to_json() const;
    static Result<TmuxProbe> from_json(const nlohmann::json& value);
};

struct TmuxCapability {
    bool ready = false;
    std::optional<std::string> executable;
    std::optional<std::string> version;
    std::optional<bool> server_present;
    std::optional<std::string> error;

    static TmuxCapability unavailable(std::string text);
    nlohmann::json to_json() const;
    static Result<TmuxCapability> from_json(const nlohmann::json& value);
};

enum class TransferDirection { upload, download };

struct TransferSpec {
    std::string local_path;
    std::string remote_path;
    TransferDirection direction = TransferDirection::upload;
    bool create_parents = false;

    Result<void> validate() const;
    nlohmann::json to_json() const;
    static Result<TransferSpec> from_json(const nlohmann::json& value);
};

struct ArtifactFile {
    std::string local_path;
    std::string name;
};

struct TmuxProvision {
    std::vector<ArtifactFile> files;
    std::string os;
    std::string arch;
    std::string install_root;
    std::string socket_name = "brek";

    Result<void> validate() const;
    nlohmann::json to_json() const;
    static Result<TmuxProvision> from_json(const nlohmann::json& value);
};

// ---- connections ------------------------------------------------------------

// How a client reaches a machine through its current master.
struct ConnectionPlan {
    std::string machine_id;
    std::string revision;
    std::optional<Endpoint> endpoint;
    std::optional<std::string> control_path;
    std::vector<std::string> ssh_args;

    bool operator==(const ConnectionPlan&) const = default;
    nlohmann::json to_json() const;
    static Result<ConnectionPlan> from_json(const nlohmann::json& value);
};

struct LeaseReply {
    std::string lease_id;
    std::string service_epoch;
    uint64_t expires_in_ms = 0;
    bool execution_verified = false;
    ConnectionPlan plan;

    nlohmann::json to_json() const;
    static Result<LeaseReply> from_json(const nlohmann::json& value);
};

// A fresh identifier: process id, wall-clock nanoseconds (hex) and a
// process-wide counter (hex), joined by "-". One counter for the whole process:
// the supervisor's marker ids and the protocol's ids come from the same sequence.
std::string fresh_id();

}  // namespace brek::wire

// The supervisor speaks these records as its own.
namespace brek::supervisor {
using namespace brek::wire;
namespace transfers {
using wire::TransferDirection;
using wire::TransferSpec;
}  // namespace transfers
}  // namespace brek::supervisor
