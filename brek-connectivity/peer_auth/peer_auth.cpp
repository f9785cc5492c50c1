#include "peer_auth.h"

#include "base/json.h"
#include "base/log.h"
#include "process.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace brek::peer_auth {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "peer_auth";
constexpr unsigned kMaxLookups = 4;
constexpr size_t kMaxCacheEntries = 1024;
constexpr auto kCacheFor = std::chrono::seconds(30);
constexpr auto kLookupBudget = std::chrono::seconds(4);
constexpr uint64_t kOutputLimit = 4 * 1024 * 1024;

// Decisions for members only (never denials), keyed by the two IP addresses:
// a busy peer opens many connections from different ports.
struct CacheEntry {
    Clock::time_point at;
    Member member;
};
std::mutex s_cache_mu;
std::map<std::pair<IpAddress, IpAddress>, CacheEntry> s_cache;
std::atomic<unsigned> s_in_flight{0};

AuthError denied(std::string reason) { return AuthError{AuthErrorKind::Denied, std::move(reason)}; }
AuthError unavailable(std::string reason) { return AuthError{AuthErrorKind::Unavailable, std::move(reason)}; }

// A member of an object, or null when missing (or when `v` is no object).
const json& member(const json& v, const char* key) { return brek::json::member_or_null(v, key); }

std::optional<uint64_t> nonzero_unsigned(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<uint64_t>();
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<json, AuthError> run_tailscale(const std::string& program, std::vector<std::string> args,
                                             process::Deadline deadline) {
    process::Command cmd(program);
    cmd.add_args(args).env("TAILSCALE_BE_CLI", "1");
    auto out = process::run(cmd, "", deadline, kOutputLimit);
    if (!out) return std::unexpected(unavailable("tailscale " + args[0] + ": " + out.error().text()));
    if (out->status != 0)
        return std::unexpected(unavailable("tailscale " + args[0] + " failed with status " + std::to_string(out->status)));
    auto value = brek::json::parse(out->stdout_bytes);
    if (!value) return std::unexpected(unavailable("tailscale " + args[0] + " gave unreadable JSON"));
    return std::move(*value);
}

// The Tailscale client's view of the peer, checked against ours.
std::expected<Member, AuthError> check_identity(const json& status, const json& whois, const IpAddress& peer,
                                                const IpAddress& local) {
    const json& self = member(status, "Self");
    const json& node = member(whois, "Node");
    if (member(status, "BackendState") != "Running") return std::unexpected(denied("tailscale is not running"));
    if (!listed_ip(member(self, "TailscaleIPs"), local))
        return std::unexpected(denied("local address is not one of this machine's tailnet addresses"));
    auto user = nonzero_unsigned(member(self, "UserID"));
    if (!user || *user == 0) return std::unexpected(denied("this machine has no tailnet user"));
    if (nonzero_unsigned(member(member(whois, "UserProfile"), "ID")) != user)
        return std::unexpected(denied("peer belongs to another tailnet user"));
    if (nonzero_unsigned(member(node, "User")) != user) return std::unexpected(denied("peer node belongs to another tailnet user"));
    const json& authorized = member(node, "MachineAuthorized");
    if (!authorized.is_null() && authorized != true) return std::unexpected(denied("peer machine is not authorised"));
    const json& tags = member(node, "Tags");
    if (!tags.is_null() && !(tags.is_array() && tags.empty())) return std::unexpected(denied("peer machine is tagged"));
    for (const char* flag : {"Expired", "IsJailed", "UnsignedPeerAPIOnly", "IsWireGuardOnly"}) {
        const json& v = member(node, flag);
        if (!v.is_null() && v != false) return std::unexpected(denied(std::string("peer node is marked ") + flag));
    }
    if (!listed_ip(member(node, "Addresses"), peer))
        return std::unexpected(denied("peer address is not one of the peer node's addresses"));
    const json& stable = member(node, "StableID");
    if (!stable.is_string() || stable.get<std::string>().empty())
        return std::unexpected(denied("peer node has no stable id"));

    Member m;
    m.stable_node_id = stable.get<std::string>();
    const json& dns = member(self, "DNSName");
    if (dns.is_string()) {
        m.self_dns_name = dns.get<std::string>();
        while (!m.self_dns_name.empty() && m.self_dns_name.back() == '.') m.self_dns_name.pop_back();
        for (char& c : m.self_dns_name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    m.user_id = *user;
    return m;
}

// Parses one address column of /proc/net/tcp{,6}: hexadecimal words as the
// kernel holds them in memory, then ":" and the port in hexadecimal.
std::optional<SocketAddress> parse_proc_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    for (size_t w = 0; w < hex.size() / 8; ++w) {
        uint32_t word = 0;
        for (char c : hex.substr(w * 8, 8)) {
            word <<= 4;
            if (c >= '0' && c <= '9') word |= static_cast<uint32_t>(c - '0');
            else if (c >= 'A' && c <= 'F') word |= static_cast<uint32_t>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') word |= static_cast<uint32_t>(c - 'a' + 10);
            else return std::nullopt;
        }
        std::memcpy(bytes.data() + 4 * w, &word, 4);
    }
    unsigned long port = 0;
    try {
        port = std::stoul(std::string(text.substr(colon + 1)), nullptr, 16);
    } catch (...) {
        return std::nullopt;
    }
    SocketAddress out;
    out.ip = hex.size() == 8 ? IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]) : IpAddress::from_v6(bytes);
    out.port = static_cast<uint16_t>(port);
    return out;
}

}  // namespace

// ---- addresses --------------------------------------------------------------

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

IpAddress IpAddress::from_v6(const std::array<uint8_t, 16>& bytes) {
    IpAddress ip;
    ip.v6 = true;
    ip.bytes = bytes;
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    in_addr v4addr{};
    if (::inet_pton(AF_INET, s.c_str(), &v4addr) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v4addr.s_addr);
        return v4(b[0], b[1], b[2], b[3]);
    }
    in6_addr v6addr{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6addr) == 1) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), v6addr.s6_addr, 16);
        return from_v6(bytes);
    }
    return std::nullopt;
}

IpAddress IpAddress::canonical() const {
    if (!v6) return *this;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddress::is_loopback() const {
    const IpAddress c = canonical();
    if (!c.v6) return c.bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return c.bytes == kLoop;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!v6) {
        ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return buf;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, socklen_t len) {
    if (!addr) return std::nullopt;
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
        return SocketAddress{IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(in.sin_port)};
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, addr, sizeof in6);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
        return SocketAddress{IpAddress::from_v6(bytes), ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

std::string SocketAddress::to_string() const {
    return (ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(port);
}

std::string_view AuthError::debug() const { return kind == AuthErrorKind::Denied ? "Denied" : "Unavailable"; }

// ---- decisions --------------------------------------------------------------

bool is_tailnet(const IpAddress& ip) {
    const IpAddress c = ip.canonical();
    if (!c.v6) return c.bytes[0] == 100 && (c.bytes[1] & 0xc0) == 0x40;
    return c.bytes[0] == 0xfd && c.bytes[1] == 0x7a && c.bytes[2] == 0x11 && c.bytes[3] == 0x5c && c.bytes[4] == 0xa1 &&
           c.bytes[5] == 0xe0;
}

bool listed_ip(const nlohmann::json& value, const IpAddress& ip) {
    if (!value.is_array()) return false;
    const IpAddress want = ip.canonical();
    for (const auto& element : value) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        auto parsed = IpAddress::parse(std::string_view(text).substr(0, text.find('/')));
        if (parsed && parsed->canonical() == want) return true;
    }
    return false;
}

namespace {

// One socket asked of the kernel by its exact four-tuple (sock_diag): cheap
// however many connections the machine holds, where /proc/net/tcp is read whole.
// One netlink socket, kept for the next question (a front door asks on every
// call) and asked one question at a time.
struct DiagSocket {
    int fd = -1;
    ~DiagSocket() {
        if (fd >= 0) ::close(fd);
    }
    int get() {
        if (fd < 0) {
            fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            // The kernel answers at once; a second bounds a wait that should never come.
            const timeval limit{1, 0};
            if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return fd;
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};
std::mutex s_diag_mutex;
DiagSocket s_diag;

std::optional<LoopbackSocket> diag_lookup(const SocketAddress& peer, const SocketAddress& local, bool v6) {
    std::lock_guard diag_lock(s_diag_mutex);
    const int fd = s_diag.get();
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [v6](const IpAddress& ip, __be32* out) {
        const IpAddress c = ip.canonical();
        if (!v6) {
            std::memcpy(out, c.bytes.data(), 4);
        } else if (!c.v6) {
            // The IPv4-mapped form a dual-stack socket holds.
            uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]};
            std::memcpy(out, mapped, 16);
        } else {
            std::memcpy(out, c.bytes.data(), 16);
        }
    };
    put(peer.ip, message.request.id.idiag_src);
    put(local.ip, message.request.id.idiag_dst);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<LoopbackSocket> found;
    // A sequence number per question: an answer left over from an earlier one is told apart and skipped.
    static uint32_t s_sequence = 0;
    message.header.nlmsg_seq = ++s_sequence;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        s_diag.reset();
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            s_diag.reset();
            return std::nullopt;
        }
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
        if (!NLMSG_OK(h, static_cast<unsigned>(n))) {
            s_diag.reset();
            return std::nullopt;
        }
        if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
        // An exact query answers with one message: the socket, or an error.
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (diag->idiag_state != 6 /* TIME_WAIT: no owner any more */)
                found = LoopbackSocket{diag->idiag_uid, diag->idiag_inode};
        }
        return found;
    }
    s_diag.reset();
    return found;
}

}  // namespace

std::expected<LoopbackSocket, std::string> loopback_peer_socket(const SocketAddress& peer, const SocketAddress& local) {
    for (bool v6 : {false, true}) {
        if (auto s = diag_lookup(peer, local, v6)) return *s;
    }
    const SocketAddress want_local{peer.ip.canonical(), peer.port};
    const SocketAddress want_remote{local.ip.canonical(), local.port};
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local_text, remote_text, state, queues, timer, retransmits;
            uid_t uid = 0;
            int timeout = 0;
            uint64_t inode = 0;
            if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
            fields >> timeout >> inode;
            // A TIME_WAIT entry no longer has an owner (it reads as uid 0).
            if (state == "06") continue;
            auto l = parse_proc_address(local_text);
            auto r = parse_proc_address(remote_text);
            if (!l || !r) continue;
            if (SocketAddress{l->ip.canonical(), l->port} == want_local &&
                SocketAddress{r->ip.canonical(), r->port} == want_remote)
                return LoopbackSocket{uid, inode};
        }
    }
    return std::unexpected("no socket from " + peer.to_string() + " to " + local.to_string() + " in /proc/net/tcp");
}

namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    pid_t pid = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

}  // namespace

std::expected<uid_t, std::string> loopback_peer_uid(const SocketAddress& peer, const SocketAddress& local) {
    auto socket = loopback_peer_socket(peer, local);
    if (!socket) return std::unexpected(socket.error());
    return socket->uid;
}

namespace {

// Reads a process's facts from its leading thread's record, at `path`
// relative to `dir` (AT_FDCWD for an absolute path).
std::expected<ProcessFacts, std::string> facts_from(int dir, const char* path, pid_t pid) {
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("process " + std::to_string(pid) + " is gone");
    // The owner of the open file: the process's, however long it lives after.
    struct stat st {};
    const bool owned = ::fstat(fd, &st) == 0;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (!owned || n <= 0) return std::unexpected("process " + std::to_string(pid) + " is gone");
    const std::string_view stat_text(buffer, static_cast<size_t>(n));
    // The command name may hold blanks and parentheses; the fields resume after the last ")".
    const auto close = stat_text.rfind(')');
    if (close == std::string_view::npos) return std::unexpected("unreadable /proc/" + std::to_string(pid) + "/stat");
    // Fields 3 (state), 4 (parent) ... 22 (start time), blank-separated.
    std::array<std::string_view, 20> fields{};
    size_t count = 0;
    std::string_view rest = stat_text.substr(close + 1);
    while (count < fields.size()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    ProcessFacts facts;
    facts.pid = pid;
    auto number = [](std::string_view text, auto& out) {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && p == text.data() + text.size();
    };
    if (count < 20 || !number(fields[1], facts.parent) || !number(fields[19], facts.start_ticks))
        return std::unexpected("unreadable /proc/" + std::to_string(pid) + "/stat");
    facts.uid = st.st_uid;
    return facts;
}

}  // namespace

std::expected<ProcessFacts, std::string> process_facts(pid_t pid) {
    // The leading thread's own record: the same parent and start time as the
    // process's, without the kernel summing over every thread of a busy process.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(pid));
    return facts_from(AT_FDCWD, path, pid);
}

std::optional<int> open_process_dir(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return fd;
}

std::expected<ProcessFacts, std::string> process_facts_in(int process_dir, pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "task/%d/stat", static_cast<int>(pid));
    return facts_from(process_dir, path, pid);
}

std::optional<std::string> process_env(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
            return entry.substr(key.size() + 1);
    }
    return std::nullopt;
}

std::optional<int> socket_descriptor_in(int process_dir, uint64_t inode, std::optional<int> near) {
    char want[48];
    const int want_len = std::snprintf(want, sizeof want, "socket:[%llu]", static_cast<unsigned long long>(inode));
    char link[32];
    auto holds = [&](int n) {
        std::snprintf(link, sizeof link, "fd/%d", n);
        char target[64];
        const ssize_t len = ::readlinkat(process_dir, link, target, sizeof target);
        return len == want_len && std::memcmp(target, want, static_cast<size_t>(len)) == 0;
    };
    if (near) {
        for (int d : {0, 1, -1, 2, -2, 3}) {
            if (*near + d >= 0 && holds(*near + d)) return *near + d;
        }
    }
    const int listing = ::openat(process_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;  // another user's process, or gone
    DIR* fds = ::fdopendir(listing);
    if (!fds) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<int> numbers;
    while (const dirent* fd = ::readdir(fds)) {
        int n = 0;
        const std::string_view name(fd->d_name);
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (ec == std::errc() && p == name.data() + name.size() && n >= 0) numbers.push_back(n);
    }
    ::closedir(fds);
    // A connection just made is usually among the highest descriptors.
    std::sort(numbers.rbegin(), numbers.rend());
    for (int n : numbers) {
        if (holds(n)) return n;
    }
    return std::nullopt;
}

std::optional<int> socket_descriptor(pid_t pid, uint64_t inode, std::optional<int> near) {
    auto dir = open_process_dir(pid);
    if (!dir) return std::nullopt;
    auto found = socket_descriptor_in(*dir, inode, near);
    ::close(*dir);
    return found;
}

bool process_holds_socket(pid_t pid, uint64_t inode) { return socket_descriptor(pid, inode).has_value(); }

std::vector<pid_t> socket_holders(uint64_t inode) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        auto pid = parse_pid(entry->d_name);
        if (pid && process_holds_socket(*pid, inode)) pids.push_back(*pid);
    }
    ::closedir(proc);
    return pids;
}

std::expected<std::vector<pid_t>, std::string> loopback_peer_pids(const SocketAddress& peer, const SocketAddress& local) {
    auto socket = loopback_peer_socket(peer, local);
    if (!socket) return std::unexpected(socket.error());
    auto pids = socket_holders(socket->inode);
    if (pids.empty()) return std::unexpected("no process of this user holds the socket from " + peer.to_string());
    return pids;
}

std::expected<std::vector<pid_t>, std::string> socket_peer_pids(int fd) {
    sockaddr_storage local_storage{}, peer_storage{};
    socklen_t local_len = sizeof local_storage, peer_len = sizeof peer_storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_storage), &local_len) != 0)
        return std::unexpected(std::string("cannot read the socket's address: ") + std::strerror(errno));
    if (local_storage.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
            return std::unexpected(std::string("cannot read the caller's credentials: ") + std::strerror(errno));
        return std::vector<pid_t>{cred.pid};
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_storage), &peer_len) != 0)
        return std::unexpected(std::string("cannot read the peer's address: ") + std::strerror(errno));
    auto local = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local_storage), local_len);
    auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer_storage), peer_len);
    if (!local || !peer) return std::unexpected("not an IP or Unix-domain socket");
    if (!peer->ip.is_loopback() || !local->ip.is_loopback()) return std::unexpected("not a loopback connection");
    return loopback_peer_pids(*peer, *local);
}

namespace detail {

Environment system_environment() {
    Environment env;
    env.programs = {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale",
                    "/usr/local/bin/tailscale", "/usr/bin/tailscale"};
    env.now = [] { return Clock::now(); };
    env.uid = ::geteuid();
    return env;
}

void clear_cache() {
    std::lock_guard lock(s_cache_mu);
    s_cache.clear();
}

AuthResult authorize_with(const SocketAddress& peer, const SocketAddress& local, const Environment& env) {
    const IpAddress peer_ip = peer.ip.canonical();
    const IpAddress local_ip = local.ip.canonical();

    if (peer_ip.is_loopback() && local_ip.is_loopback()) {
        // Any local process can reach a loopback port; only this user's may use it.
        auto owner = loopback_peer_uid(peer, local);
        if (!owner) {
            log::warn(kLogTarget, "peer_auth: refused loopback caller {}: {}", peer.to_string(), owner.error());
            return std::unexpected(denied("loopback caller could not be traced to this user: " + owner.error()));
        }
        if (*owner != env.uid) {
            log::warn(kLogTarget, "peer_auth: refused loopback caller {} of uid {}", peer.to_string(), *owner);
            return std::unexpected(denied("loopback caller belongs to another user (uid " + std::to_string(*owner) +
                                          "); only uid " + std::to_string(env.uid) + " is served"));
        }
        return Principal(Local{});
    }
    if (!is_tailnet(peer_ip) || !is_tailnet(local_ip))
        return std::unexpected(denied("peer and local address must both be loopback or both on the tailnet"));

    const auto key = std::make_pair(peer_ip, local_ip);
    {
        std::lock_guard lock(s_cache_mu);
        auto it = s_cache.find(key);
        if (it != s_cache.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(env.now() - it->second.at) < kCacheFor)
            return Principal(it->second.member);
    }

    unsigned running = s_in_flight.load();
    do {
        if (running >= kMaxLookups) return std::unexpected(unavailable("too many tailnet lookups at once"));
    } while (!s_in_flight.compare_exchange_weak(running, running + 1));
    struct Release {
        ~Release() { s_in_flight.fetch_sub(1); }
    } release;

    const std::string* program = nullptr;
    for (const auto& candidate : env.programs) {
        if (is_regular_file(candidate)) {
            program = &candidate;
            break;
        }
    }
    if (!program) return std::unexpected(unavailable("no tailscale program found"));

    const auto deadline = process::Deadline::after(kLookupBudget);
    auto status = run_tailscale(*program, {"status", "--json"}, deadline);
    if (!status) return std::unexpected(status.error());
    const SocketAddress whois_peer{peer_ip, peer.port};
    auto whois = run_tailscale(*program, {"whois", "--json", "--proto=tcp", whois_peer.to_string()}, deadline);
    if (!whois) return std::unexpected(whois.error());

    auto checked = check_identity(*status, *whois, peer_ip, local_ip);
    if (!checked) return std::unexpected(checked.error());

    {
        std::lock_guard lock(s_cache_mu);
        const auto now = env.now();
        std::erase_if(s_cache, [&](const auto& entry) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.at) >= kCacheFor;
        });
        if (s_cache.size() < kMaxCacheEntries) s_cache[key] = CacheEntry{now, *checked};
    }
    return Principal(*checked);
}

}  // namespace detail

AuthResult authorize(const SocketAddress& peer, const SocketAddress& local) {
    static const detail::Environment env = detail::system_environment();
    return detail::authorize_with(peer, local, env);
}

AuthResult authorize_socket(int fd) {
    sockaddr_storage local_storage{}, peer_storage{};
    socklen_t local_len = sizeof local_storage, peer_len = sizeof peer_storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_storage), &local_len) != 0)
        return std::unexpected(denied(std::string("cannot read the socket's address: ") + std::strerror(errno)));
    if (local_storage.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
            return std::unexpected(denied(std::string("cannot read the caller's credentials: ") + std::strerror(errno)));
        if (cred.uid != ::geteuid()) {
            log::warn(kLogTarget, "peer_auth: refused unix-socket caller pid {} of uid {}", cred.pid, cred.uid);
            return std::unexpected(denied("unix-socket caller belongs to another user (uid " + std::to_string(cred.uid) +
                                          "); only uid " + std::to_string(::geteuid()) + " is served"));
        }
        return Principal(Local{});
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_storage), &peer_len) != 0)
        return std::unexpected(denied(std::string("cannot read the peer's address: ") + std::strerror(errno)));
    auto local = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local_storage), local_len);
    auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer_storage), peer_len);
    if (!local || !peer) return std::unexpected(denied("not an IP or Unix-domain socket"));
    return authorize(*peer, *local);
}

bool allows_origin(const Principal& principal, std::optional<std::string_view> origin, const SocketAddress& local) {
    if (!origin) return true;
    const std::string port = std::to_string(local.port);
    const SocketAddress written{local.ip.canonical(), local.port};
    std::vector<std::string> hosts = {written.to_string()};
    if (written.ip.is_loopback()) hosts.push_back("localhost:" + port);
    if (const auto* m = std::get_if<Member>(&principal); m && !m->self_dns_name.empty()) {
        hosts.push_back(m->self_dns_name + ":" + port);
        hosts.push_back(m->self_dns_name.substr(0, m->self_dns_name.find('.')) + ":" + port);
    }
    std::string lowered(*origin);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& host : hosts) {
        if (lowered == "http://" + host || lowered == "https://" + host) return true;
    }
    return false;
}

}  // namespace brek::peer_auth
