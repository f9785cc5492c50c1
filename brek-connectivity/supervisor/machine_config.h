#pragma once
// A configured machine of the connectivity service: this computer (`local`) or
// a remote one reached over SSH. The revision is a fingerprint the core and the
// service compute alike, so the compact JSON it hashes is fixed byte for byte.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor {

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

// JSON text a string is written as in every compact record of the state
// folder: `"` and `\` escaped, the C escapes for \b \t \n \f \r, other bytes
// below 0x20 as \u00xx, everything else (including "/" and non-ASCII) as is.
void append_json_string(std::string& out, std::string_view s);

// Compact JSON of a record in its fixed key order.
std::string to_compact_json(const Endpoint& endpoint);
std::string to_compact_json(const MachineConfig& config);
std::string to_compact_json(const std::vector<MachineConfig>& configs);

// Reads records from JSON text. Unknown keys are ignored; a repeated key, a
// missing required key or a wrong type is an error.
Result<Endpoint> endpoint_from_json(const nlohmann::json& value);
Result<MachineConfig> machine_config_from_json(const nlohmann::json& value);
nlohmann::json to_json_value(const Endpoint& endpoint);

// Parses JSON text and refuses objects that repeat a key (the library's
// reader treats a repeated key as a malformed record, never as "last wins").
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace brek::supervisor
