#pragma once
// How any process asks the connectivity service: connect to node.sock, check
// that the service runs as this user, send one request, read one response
// within the request's own deadline. A failure after the request left is told
// apart ("result unconfirmed"), because the service may have run it.

#include "base/error.h"
#include "ipc/protocol.h"
#include "process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brek::ipc {

inline constexpr const char* kSocketName = "node.sock";
inline constexpr size_t kConnectPathLimit = 103;

// BREK_NODE_STATE_DIR, else $HOME/.brek/connectivity (relative without HOME).
std::filesystem::path default_directory();

// A connected, non-blocking, close-on-exec stream to the socket at `path`.
Result<int> connect(const std::filesystem::path& path, process::Deadline deadline);

// True when the peer process of a connected Unix socket runs as this effective user.
bool peer_is_owner(int fd);

class Client {
public:
    explicit Client(std::filesystem::path socket) : m_socket(std::move(socket)) {}
    static Client new_client(std::filesystem::path socket) { return Client(std::move(socket)); }

    const std::filesystem::path& socket() const { return m_socket; }

    // One request with a fresh operation id and a deadline `timeout` ahead (at most an hour).
    Result<nlohmann::json> call(Operation operation, std::chrono::nanoseconds timeout) const;
    // One exchange; the response is checked for version and id.
    Result<Response> request(const Request& request) const;

    // Runs a command on a machine ("local" runs it here in the caller's context).
    Result<process::Output> execute_with(const std::string& machine_id, const std::vector<std::string>& argv,
                                         std::string_view input, const std::optional<std::string>& cwd,
                                         const std::optional<std::string>& expected_revision,
                                         process::Deadline deadline, bool read_only) const;
    Result<process::Output> execute(const std::string& machine_id, const std::vector<std::string>& argv,
                                    std::string_view input, const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& expected_revision, process::Deadline deadline,
                                    bool read_only) const {
        return execute_with(machine_id, argv, input, cwd, expected_revision, deadline, read_only);
    }

private:
    std::filesystem::path m_socket;
};

}  // namespace brek::ipc
