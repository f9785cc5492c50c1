#pragma once
// The machine every tmux and remote-command operation acts on, and the one
// place where the tmux module runs a child with input, a deadline and an
// output limit.

#include "base/error.h"
#include "node_client/machine_config.h"
#include "process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

// Bytes of output (stdout and stderr together) a child may produce.
inline constexpr uint64_t kOutputLimit = 16ull * 1024 * 1024;

// The ssh target of another computer of the user.
struct RemoteMachine {
    std::string host;
    std::string user;
    std::vector<std::string> route_hosts;
    std::optional<std::string> identity_file;
    std::optional<std::string> machine_id;
    node_client::NodeConfig node_config = std::unexpected(std::string("no connectivity configuration"));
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

// Runs a command under the deadline and the 16 MiB limit; a non-zero exit is
// not an error here. Errors are the runner's texts.
Result<process::Output> capture(const process::Command& command, std::string_view input, process::Deadline deadline);

// "label failed (exit status N): stderr" for an unsuccessful exit; the
// standard output (lossy UTF-8, untrimmed) otherwise.
Result<std::string> checked_output(const process::Output& output, std::string_view label);

// The exit status as the platform prints it: "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const process::Output& output);

// One word for a POSIX shell command line.
std::string shell_escape(std::string_view text);

}  // namespace brek::tmux
