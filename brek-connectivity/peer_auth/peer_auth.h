#pragma once
// Who may talk to the system's network servers. A connection is served when
// both ends are loopback and the calling socket belongs to this Unix user, or
// both ends are private-network (Tailscale) addresses and the Tailscale client
// vouches that the peer is an authorised, untagged, unexpired machine of the
// same Tailscale user. Unix-socket callers must be this user (SO_PEERCRED).
// Also decides whether a browser's Origin header names this server.

#include <nlohmann/json_fwd.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::peer_auth {

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

    static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static IpAddress from_v6(const std::array<uint8_t, 16>& bytes);
    // Dotted IPv4 or textual IPv6 (no brackets, no zone).
    static std::optional<IpAddress> parse(std::string_view text);

    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
    IpAddress canonical() const;
    // 127.0.0.0/8 or ::1 (after canonical()).
    bool is_loopback() const;
    std::string to_string() const;

    auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress ip;
    uint16_t port = 0;

    static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, socklen_t len);
    // "address:port", an IPv6 address in square brackets.
    std::string to_string() const;

    auto operator<=>(const SocketAddress&) const = default;
};

// A caller on this machine, as this user.
struct Local {
    bool operator==(const Local&) const = default;
};
// A machine of the same Tailscale user.
struct Member {
    std::string stable_node_id;
    std::string self_dns_name;  // this machine's own name on the private network, lower-case, no trailing dot
    uint64_t user_id = 0;
    bool operator==(const Member&) const = default;
};
using Principal = std::variant<Local, Member>;

enum class AuthErrorKind {
    Denied,       // the peer is not acceptable
    Unavailable,  // no decision possible now; may succeed later
};

struct AuthError {
    AuthErrorKind kind = AuthErrorKind::Denied;
    std::string reason;  // why, for logs and refusals

    // "Denied" or "Unavailable".
    std::string_view debug() const;
};

using AuthResult = std::expected<Principal, AuthError>;

// True inside 100.64.0.0/10 or fd7a:115c:a1e0::/48 (IPv4-mapped addresses as IPv4).
bool is_tailnet(const IpAddress& ip);

// Decides on one TCP connection, given its peer and local addresses. May run
// the Tailscale program for up to about 4 seconds.
AuthResult authorize(const SocketAddress& peer, const SocketAddress& local);

// Decides on one connected socket: a Unix-domain peer must have this user's
// uid; a TCP peer goes through authorize.
AuthResult authorize_socket(int fd);

// True when there is no Origin header, or it is exactly the http or https
// scheme with one of this server's host:port names.
bool allows_origin(const Principal& principal, std::optional<std::string_view> origin, const SocketAddress& local);

// True when `value` is an array holding a string that names `ip` (an element
// may carry a "/prefix", which is ignored).
bool listed_ip(const nlohmann::json& value, const IpAddress& ip);

// The uid owning the loopback TCP socket whose local end is `peer` and remote
// end is `local` (the calling side of a connection we accepted), read from
// /proc/net/tcp and /proc/net/tcp6; an error text when there is no such socket.
std::expected<uid_t, std::string> loopback_peer_uid(const SocketAddress& peer, const SocketAddress& local);

// ---- the process behind a local caller ---------------------------------------

// What /proc says of one process. `start_ticks` (clock ticks after boot) tells
// a process apart from a later one that reuses its id.
struct ProcessFacts {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0;
    uint64_t start_ticks = 0;
    bool operator==(const ProcessFacts&) const = default;
};

std::expected<ProcessFacts, std::string> process_facts(pid_t pid);

// A process's /proc folder held open: it stays bound to that one process, so
// what is read through it after the process has gone fails instead of
// describing another process that took its id.
std::optional<int> open_process_dir(pid_t pid);  // an O_PATH descriptor the caller closes
std::expected<ProcessFacts, std::string> process_facts_in(int process_dir, pid_t pid);

// The value of `key` in the environment the process started with
// (/proc/PID/environ); nothing when it is unset or unreadable.
std::optional<std::string> process_env(pid_t pid, std::string_view key);

// The calling end of a loopback TCP connection we accepted, as
// /proc/net/tcp{,6} lists it: its owner and its socket inode.
struct LoopbackSocket {
    uid_t uid = 0;
    uint64_t inode = 0;
};
std::expected<LoopbackSocket, std::string> loopback_peer_socket(const SocketAddress& peer, const SocketAddress& local);

// The processes with a descriptor on that socket inode (this one too: a
// process may call its own server, and the server's end is another inode).
std::vector<pid_t> socket_holders(uint64_t inode);
// Whether one process has a descriptor on that socket inode.
bool process_holds_socket(pid_t pid, uint64_t inode);
// The descriptor of one process on that socket inode, looking first near
// `near` (a process that makes one connection after another mostly gets the
// same descriptor number again), then at every descriptor.
std::optional<int> socket_descriptor(pid_t pid, uint64_t inode, std::optional<int> near = std::nullopt);
// The same through a process folder held open (open_process_dir).
std::optional<int> socket_descriptor_in(int process_dir, uint64_t inode, std::optional<int> near = std::nullopt);

// The processes holding the calling end of a loopback
// TCP connection we accepted: the socket's inode from /proc/net/tcp{,6}, then
// the /proc/PID/fd links naming it. Only this user's processes are readable.
std::expected<std::vector<pid_t>, std::string> loopback_peer_pids(const SocketAddress& peer, const SocketAddress& local);

// The processes at the other end of a connected socket: the SO_PEERCRED pid of
// a Unix-domain peer, or the owners of a loopback TCP peer.
std::expected<std::vector<pid_t>, std::string> socket_peer_pids(int fd);

namespace detail {

// What authorize depends on outside the process, so tests can stand in for it.
struct Environment {
    std::vector<std::string> programs;                          // Tailscale program locations, tried in order
    std::function<std::chrono::steady_clock::time_point()> now;  // the cache's clock
    uid_t uid = 0;                                               // the user loopback callers must be
};

// The real locations, clock and user.
Environment system_environment();
AuthResult authorize_with(const SocketAddress& peer, const SocketAddress& local, const Environment& env);
void clear_cache();

}  // namespace detail

}  // namespace brek::peer_auth
