#pragma once
// The private network's state, read from the Tailscale daemon's local API, and
// the watcher that keeps a current list of peers for the supervisor. On Linux
// the daemon answers on its Unix socket; the proof-file TCP endpoint of other
// platforms is looked for too. Without a daemon the network is simply "not
// available": nothing here ever blocks the other routes.

#include "base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::tailnet {

// Where the daemon's local API answers: a Unix socket, or a loopback TCP port
// with the token of its proof file.
struct LocalApi {
    std::optional<std::filesystem::path> socket;
    uint16_t port = 0;
    std::string token;
    bool operator==(const LocalApi&) const = default;
};

struct Peer {
    std::string public_key;
    std::string host_name;
    std::string dns_name;
    std::vector<std::string> addresses;
    bool online = false;
    bool active = false;
    bool operator==(const Peer&) const = default;
};

// The cached endpoint, or a new discovery (proof files, then the daemon's
// socket); the first one found is kept for the life of the process.
std::optional<LocalApi> local_api();
// The proof-file rule: "sameuserproof-<port>-<token>".
std::optional<LocalApi> parse_proof_name(std::string_view name);
// Looks in the given folders (in order) for a proof file.
std::optional<LocalApi> find_proof(const std::vector<std::filesystem::path>& folders);

// A response from the local API whose status and headers have been read, its
// body (de-chunked by Boost.Beast) still to come.
class Stream {
public:
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    enum class ReadError { none, would_block, io };
    // Up to `n` bytes of the body (0 at its end), or the error: "would block"
    // (tagged ReadError::would_block) when no byte came within the read
    // time-out, else the parser's or the system's text.
    Result<size_t> read(char* out, size_t n);
    // One line of the body without its "\n"; nothing at the end of the body.
    Result<std::optional<std::string>> read_line();

private:
    std::unique_ptr<Impl> m_impl;
    std::string m_line;
};

Result<std::unique_ptr<Stream>> open(const std::string& path, int read_timeout_s);
Result<std::unique_ptr<Stream>> open_at(const LocalApi& api, const std::string& path, int read_timeout_s);

// The daemon's status, or nothing on any failure.
std::optional<nlohmann::json> status();
std::optional<nlohmann::json> status_at(const LocalApi& api);
std::vector<Peer> parse_peers(const nlohmann::json& status);

struct View {
    std::vector<Peer> peers;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

struct Inner {
    std::mutex view_mutex;
    View view;
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stopped{false};
    std::function<std::optional<LocalApi>()> locate;
};

// One refresh of the view from the daemon's status; `status` is injectable for tests.
void refresh(Inner& inner, const std::optional<nlohmann::json>& status);
void refresh(Inner& inner);

class Tailnet {
public:
    // Starts the watcher thread "brek-tailnet"; `locate` finds the daemon (local_api by default).
    static Tailnet watch(std::function<std::optional<LocalApi>()> locate = {});
    // A handle over an existing state, without a thread (for tests and callers that refresh themselves).
    static Tailnet detached();
    Tailnet(Tailnet&&) noexcept = default;
    Tailnet& operator=(Tailnet&&) noexcept = default;
    ~Tailnet();

    std::optional<std::vector<Peer>> peers() const;
    uint64_t generation() const;
    Inner& inner() { return *m_inner; }

private:
    explicit Tailnet(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}
    std::shared_ptr<Inner> m_inner;
};

}  // namespace brek::tailnet
