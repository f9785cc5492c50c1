#pragma once
// The connectivity service's view of one configured machine, as a remote
// machine carries it. Kept apart from the client so the machine types of the
// tmux module can hold it without pulling in the client.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brek::node_client {

struct MachineConfig {
    std::string id;
    bool local = false;  // the reserved configuration of this computer itself
    std::string host;
    std::string user;
    std::optional<uint16_t> port;
    std::optional<std::string> identity_file;
    std::vector<std::string> route_hosts;
    std::optional<std::string> revision;

    bool operator==(const MachineConfig&) const = default;
};

// A configuration, or the text that says why none could be built.
using NodeConfig = std::expected<MachineConfig, std::string>;

}  // namespace brek::node_client
