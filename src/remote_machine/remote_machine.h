#pragma once
// The record of a machine every tmux and remote-command operation acts on:
// this computer or another one reached over ssh, with the connectivity
// service's view of it. Kept below the tmux module and the node client so both
// hold it without including each other.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brek::remote_machine {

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

// The ssh target of another computer of the user.
struct RemoteMachine {
    std::string host;
    std::string user;
    std::vector<std::string> route_hosts;
    std::optional<std::string> identity_file;
    std::optional<std::string> machine_id;
    NodeConfig node_config = std::unexpected(std::string("no connectivity configuration"));
    std::optional<uint16_t> port;

    bool operator==(const RemoteMachine&) const = default;

    // machine_id, or user@host when there is none: the key of the per-machine caches.
    std::string cache_key() const;
};

// This computer, or another one.
class Machine {
public:
    Machine() = default;  // this computer
    Machine(RemoteMachine remote) : m_remote(std::move(remote)) {}  // NOLINT: a remote machine is a machine
    Machine(const std::optional<RemoteMachine>& remote) : m_remote(remote) {}  // NOLINT
    Machine(const RemoteMachine* remote) {  // NOLINT: an absent pointer means this computer
        if (remote) m_remote = *remote;
    }

    static Machine local() { return Machine(); }
    static Machine from_opt(const std::optional<RemoteMachine>& remote) { return Machine(remote); }

    bool is_local() const { return !m_remote.has_value(); }
    const RemoteMachine* remote() const { return m_remote ? &*m_remote : nullptr; }
    const std::optional<RemoteMachine>& remote_opt() const { return m_remote; }

    bool operator==(const Machine&) const = default;

private:
    std::optional<RemoteMachine> m_remote;
};

// The machine argument: every value that names a machine converts to a copy.
inline Machine to_machine(const Machine& m) { return m; }
inline Machine to_machine(const std::optional<RemoteMachine>& m) { return Machine::from_opt(m); }
inline Machine to_machine(const RemoteMachine* m) { return Machine(m); }

}  // namespace brek::remote_machine
