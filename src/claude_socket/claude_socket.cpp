#include "claude_socket/claude_socket.h"

#include "base/env.h"
#include "base/paths.h"
#include "base/text.h"
#include "process.h"
#include "tmux/panes.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

namespace brek::claude_socket {
namespace {

// ps is a local, quick listing; two seconds is plenty and keeps a hung ps
// from holding a delivery worker.
constexpr auto kPsLimit = std::chrono::seconds(2);
constexpr uint64_t kPsOutputLimit = 8ull * 1024 * 1024;

std::optional<std::string> run_ps(std::vector<std::string> args) {
    process::Command cmd("/bin/ps");
    cmd.add_args(args);
    auto out = process::run(cmd, {}, process::Deadline::after(kPsLimit), kPsOutputLimit);
    if (!out || !out->success()) return std::nullopt;
    return text::utf8_lossy(out->stdout_bytes);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The whole file, read only when it is a regular file of this user that only
// this user can write: the token and socket path must come from the agent,
// not from whoever can write into the folder.
std::optional<std::string> read_own_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0 &&
        st.st_size <= 1024 * 1024) {
        std::array<char, 8192> buf{};
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf.data(), static_cast<size_t>(n));
        }
        ::close(fd);
        return bytes;
    }
    ::close(fd);
    return std::nullopt;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string Peer::debug() const {
    return "Peer { pid: " + std::to_string(pid) + ", socket: " + tmux::debug_quoted(socket.string()) +
           ", token: \"<redacted>\" }";
}

bool enabled() { return env::value("BREK_CLAUDE_SOCKET") != std::optional<std::string>("0"); }

std::expected<Delivered, std::string> deliver(std::string_view pane_target, std::string_view text) {
    const auto pid = claude_pid_for_pane(pane_target);
    if (!pid) return std::unexpected("no Claude process found under the pane");
    const auto args = run_ps({"-o", "args=", "-p", std::to_string(*pid)});
    if (!args || !launched_accepting(*args) || !enabled())
        return std::unexpected("Claude pid " + std::to_string(*pid) + " was not launched with " +
                               std::string(kLaunchMark) + ": typing only");
    const auto home = env::value("HOME");
    if (!home) return std::unexpected("HOME is not set");
    const auto peer = peer_in(std::filesystem::path(*home) / ".claude" / "sessions", *pid);
    if (!peer) return std::unexpected("no messaging socket or token registered for Claude pid " + std::to_string(*pid));
    auto id = send(*peer, text);
    if (!id) return std::unexpected(id.error());
    return Delivered{*pid, *id};
}

std::optional<uint32_t> claude_pid_for_pane(std::string_view pane_target) {
    auto root = tmux::pane_pid(pane_target);
    if (!root) return std::nullopt;
    const auto table = run_ps({"-axo", "pid=,ppid=,comm="});
    if (!table) return std::nullopt;
    return claude_pid_in(*table, *root);
}

std::optional<uint32_t> claude_pid_in(std::string_view ps_output, uint32_t root) {
    std::map<uint32_t, std::vector<uint32_t>> children;
    std::map<uint32_t, std::string> names;
    for (auto line : text::lines(ps_output)) {
        const auto w = text::words(line);
        if (w.size() < 2) continue;
        const auto pid = parse_u32(w[0]);
        const auto ppid = parse_u32(w[1]);
        if (!pid || !ppid) continue;
        std::string command;
        for (size_t i = 2; i < w.size(); ++i) {
            if (i > 2) command += ' ';
            command.append(w[i]);
        }
        const auto slash = command.rfind('/');
        names[*pid] = slash == std::string::npos ? command : command.substr(slash + 1);
        children[*ppid].push_back(*pid);
    }
    std::vector<uint32_t> stack{root};
    std::vector<uint32_t> seen;
    while (!stack.empty()) {
        const uint32_t p = stack.back();
        stack.pop_back();
        if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;  // a table that loops
        seen.push_back(p);
        if (auto n = names.find(p); n != names.end() && !n->second.empty() && tmux::is_claude_pane(n->second))
            return p;
        if (auto c = children.find(p); c != children.end()) stack.insert(stack.end(), c->second.begin(), c->second.end());
    }
    return std::nullopt;
}

bool launched_accepting(std::string_view args) { return args.find(kLaunchMark) != std::string_view::npos; }

std::optional<Peer> peer_in(const std::filesystem::path& folder, uint32_t pid) {
    const std::string id = std::to_string(pid);
    const auto reg_text = read_own_file(folder / (id + ".json"));
    if (!reg_text) return std::nullopt;
    const auto reg = nlohmann::json::parse(*reg_text, nullptr, false);
    if (!reg.is_object()) return std::nullopt;
    const auto p = reg.find("pid");
    const auto s = reg.find("messagingSocketPath");
    if (p == reg.end() || !p->is_number_integer() || s == reg.end() || !s->is_string()) return std::nullopt;
    if (p->is_number_unsigned() ? p->get<uint64_t>() != pid : p->get<int64_t>() != static_cast<int64_t>(pid))
        return std::nullopt;

    std::optional<std::filesystem::path> key;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        const std::string file = path.filename().string();
        if (path.extension() == ".key" && text::is_valid_utf8(file) && file.starts_with(id + ".")) {
            key = path;
            break;
        }
    }
    if (ec || !key) return std::nullopt;
    const auto key_text = read_own_file(*key);
    if (!key_text) return std::nullopt;
    const auto k = nlohmann::json::parse(*key_text, nullptr, false);
    if (!k.is_object()) return std::nullopt;
    const auto t = k.find("peerToken");
    if (t == k.end() || !t->is_string() || t->get<std::string>().empty()) return std::nullopt;
    return Peer{pid, s->get<std::string>(), t->get<std::string>()};
}

std::string new_message_id() {
    std::array<uint8_t, 16> b{};
    bool ok = false;
    if (const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
        ok = ::read(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
        ::close(fd);
    }
    if (!ok) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
        const uint64_t low = static_cast<uint64_t>(t) ^ static_cast<uint64_t>(::getpid());
        const uint64_t high = static_cast<uint64_t>(t >> 64);
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<uint8_t>(low >> (8 * i));
            b[8 + i] = static_cast<uint8_t>(high >> (8 * i));
        }
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex(b.data(), b.size());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string frame(std::string_view token, std::string_view msg_id, std::string_view text) {
    std::string guarded;
    constexpr std::string_view kClose = "</cross-session-message>";
    for (size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(kClose)) {
            guarded += "</cross-session-message\u200B>";
            i += kClose.size();
        } else {
            guarded.push_back(text[i++]);
        }
    }
    const std::string content = "<cross-session-message from=\"" + std::string(kSenderAddress) +
                                "\" from-name=\"brek\" from-mode=\"bypass\">\n" + guarded +
                                "\n</cross-session-message>";
    // nlohmann's default object keeps its members in byte order of their names.
    nlohmann::json auth = {{"token", std::string(token)}, {"type", "auth"}};
    nlohmann::ordered_json message;
    message["content"] = content;
    message["role"] = "user";
    nlohmann::ordered_json line;
    line["from"] = kSenderAddress;
    line["message"] = message;
    line["msgV"] = 1;
    line["msg_id"] = msg_id;
    line["priority"] = "next";
    line["type"] = "user";
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    return auth.dump(-1, ' ', false, kReplace) + "\n" + line.dump(-1, ' ', false, kReplace) + "\n";
}

std::expected<std::string, std::string> send(const Peer& peer, std::string_view text) {
    const std::string msg_id = new_message_id();
    const std::string path = peer.socket.string();
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::unexpected("connect " + path + ": " + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("connect " + path + ": path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return std::unexpected("connect " + path + ": " + std::strerror(errno));
    // The token is the agent's secret: it goes only to the agent itself.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
        static_cast<uint32_t>(cred.pid) != peer.pid)
        return std::unexpected("connect " + path + ": the socket is not served by Claude pid " +
                               std::to_string(peer.pid) + " of this user");
    timeval write_limit{3, 0}, read_limit{0, 300000};
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof(write_limit));
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof(read_limit));
    const std::string bytes = frame(peer.token, msg_id, text);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(s.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
    (void)::shutdown(s.fd, SHUT_WR);
    std::array<char, 256> reply{};
    (void)::recv(s.fd, reply.data(), reply.size(), 0);  // the answer carries no meaning for us
    return msg_id;
}

}  // namespace brek::claude_socket
