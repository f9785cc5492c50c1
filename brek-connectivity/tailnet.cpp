#include "tailnet.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "digest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace brek::tailnet {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_cache_mutex;
std::optional<LocalApi> g_cache;

std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// The Linux daemon's socket, where it usually lives.
const std::vector<fs::path>& socket_candidates() {
    static const std::vector<fs::path> paths{"/var/run/tailscale/tailscaled.sock", "/run/tailscale/tailscaled.sock"};
    return paths;
}

bool socket_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_socket(p, ec);
}

int connect_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Connects within two seconds.
int connect_tcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            ::close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string read_error_text(Stream::ReadError e) {
    return e == Stream::ReadError::would_block ? "would block" : std::strerror(errno);
}

// Waits n seconds, or less once `stopped` is set.
void wait_for(const Inner& inner, std::chrono::milliseconds total, std::chrono::milliseconds step) {
    const auto until = Clock::now() + total;
    while (!inner.stopped.load(std::memory_order_acquire) && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(step, until - Clock::now()));
}

using Key = std::pair<std::string, std::string>;

std::vector<Key> reachable_keys(const std::vector<Peer>& peers) {
    std::vector<Key> keys;
    for (const auto& p : peers) {
        if (p.online && (p.active || !p.dns_name.empty())) keys.emplace_back(p.public_key, p.dns_name);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

void watcher_loop(const std::shared_ptr<Inner>& inner) {
    uint32_t failures = 0;
    while (!inner->stopped.load(std::memory_order_acquire)) {
        auto api = inner->locate ? inner->locate() : local_api();
        if (!api) {
            failures = failures == UINT32_MAX ? failures : failures + 1;
            wait_for(*inner, 30s, 200ms);
            continue;
        }
        refresh(*inner, status_at(*api));
        auto stream = open_at(*api, "/localapi/v0/watch-ipn-bus?mask=0", 60);
        if (!stream) {
            failures = failures == UINT32_MAX ? failures : failures + 1;
            if (inner->stopped.load(std::memory_order_acquire)) return;
            const uint32_t exp = std::min<uint32_t>(failures, 4);
            wait_for(*inner, std::chrono::seconds(std::min<uint32_t>(1u << exp, 30)), 100ms);
            continue;
        }
        Chunked body(**stream);
        auto last_refresh = Clock::now();
        while (!inner->stopped.load(std::memory_order_acquire)) {
            auto line = body.read_line();
            std::string text;
            if (!line) {
                if (!line.error().is(Stream::ReadError::would_block)) break;
            } else if (!*line) {
                break;
            } else {
                text = std::move(**line);
            }
            bool change = false;
            for (const char* key : {"NetMap", "PeersChanged", "PeersRemoved"}) {
                if (text.find("\"" + std::string(key) + "\":{") != std::string::npos) change = true;
            }
            const auto since = Clock::now() - last_refresh;
            if ((change && since >= 2s) || since >= 60s) {
                refresh(*inner, status_at(*api));
                last_refresh = Clock::now();
            }
        }
        stream->reset();
        if (inner->stopped.load(std::memory_order_acquire)) return;
        failures = 0;
        wait_for(*inner, 1s, 100ms);
    }
}

}  // namespace

std::optional<LocalApi> parse_proof_name(std::string_view name) {
    constexpr std::string_view prefix = "sameuserproof-";
    if (!name.starts_with(prefix) || name.size() <= prefix.size()) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view port_text = rest.substr(0, dash);
    const std::string_view token = rest.substr(dash + 1);
    if (!port_text.empty() && port_text[0] == '+') port_text.remove_prefix(1);
    if (port_text.empty() || token.empty()) return std::nullopt;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return LocalApi{std::nullopt, static_cast<uint16_t>(port), std::string(token)};
}

std::optional<LocalApi> find_proof(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        for (const auto& entry : entries_of(folder)) {
            if (auto api = parse_proof_name(text::utf8_lossy(entry.filename().string()))) return api;
        }
    }
    return std::nullopt;
}

std::optional<LocalApi> local_api() {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) return g_cache;
    std::vector<fs::path> folders;
    if (const char* home = std::getenv("HOME"); home && *home) {
        for (const auto& entry : entries_of(fs::path(home) / "Library" / "Group Containers")) {
            if (text::ascii_lower(entry.filename().string()).find("tailscale") != std::string::npos) folders.push_back(entry);
        }
    }
    folders.emplace_back("/Library/Tailscale");
    auto found = find_proof(folders);
    if (!found) {
        for (const auto& socket : socket_candidates()) {
            if (socket_at(socket)) {
                found = LocalApi{socket, 0, {}};
                break;
            }
        }
    }
    if (found) g_cache = found;
    return found;
}

// ---- streams -------------------------------------------------------------

Stream::~Stream() {
    if (m_fd >= 0) ::close(m_fd);
}

size_t Stream::fill(ReadError& error) {
    error = ReadError::none;
    m_buffer.resize(8192);
    m_pos = 0;
    for (;;) {
        const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadError::would_block : ReadError::io;
            m_buffer.clear();
            return 0;
        }
        m_buffer.resize(static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }
}

size_t Stream::read(char* out, size_t n, ReadError& error) {
    error = ReadError::none;
    if (n == 0) return 0;
    if (m_pos >= m_buffer.size()) {
        if (n >= 8192) {
            for (;;) {
                const ssize_t got = ::recv(m_fd, out, n, 0);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadError::would_block : ReadError::io;
                    return 0;
                }
                return static_cast<size_t>(got);
            }
        }
        if (fill(error) == 0) return 0;
    }
    const size_t take = std::min(n, m_buffer.size() - m_pos);
    std::memcpy(out, m_buffer.data() + m_pos, take);
    m_pos += take;
    return take;
}

std::optional<std::string> Stream::read_line(ReadError& error) {
    std::string line;
    error = ReadError::none;
    for (;;) {
        if (m_pos >= m_buffer.size() && fill(error) == 0) {
            if (error != ReadError::none || line.empty()) return std::nullopt;
            return line;
        }
        const char* start = m_buffer.data() + m_pos;
        const size_t avail = m_buffer.size() - m_pos;
        const void* nl = std::memchr(start, '\n', avail);
        if (nl) {
            const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
            line.append(start, len);
            m_pos += len + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line.append(start, avail);
        m_pos = m_buffer.size();
    }
}

Result<size_t> Chunked::read(char* out, size_t n) {
    if (n == 0 || m_done) return 0;
    Stream::ReadError err{};
    while (m_remaining == 0) {
        auto line = m_inner.read_line(err);
        if (!line) {
            if (err != Stream::ReadError::none) return fail(err, read_error_text(err));
            m_done = true;
            return 0;
        }
        std::string size_text = text::trim(*line);
        if (size_text.empty()) continue;
        size_text = size_text.substr(0, size_text.find(';'));
        std::string_view digits = size_text;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        if (digits.empty()) return fail("bad chunk");
        uint64_t size = 0;
        for (char c : digits) {
            int v;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else return fail("bad chunk");
            if (size > (UINT64_MAX >> 4)) return fail("bad chunk");
            size = (size << 4) | static_cast<uint64_t>(v);
        }
        if (size == 0) {
            m_done = true;
            return 0;
        }
        m_remaining = size;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(m_remaining, n));
    const size_t got = m_inner.read(out, want, err);
    if (got == 0 && err != Stream::ReadError::none) return fail(err, read_error_text(err));
    m_remaining -= got;
    return got;
}

Result<std::optional<std::string>> Chunked::read_line() {
    for (;;) {
        const size_t nl = m_line.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_line.substr(0, nl);
            m_line.erase(0, nl + 1);
            return std::optional<std::string>(std::move(line));
        }
        char buf[8192];
        auto got = read(buf, sizeof buf);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            if (m_line.empty()) return std::optional<std::string>();
            std::string rest = std::move(m_line);
            m_line.clear();
            return std::optional<std::string>(std::move(rest));
        }
        m_line.append(buf, *got);
    }
}

Result<std::unique_ptr<Stream>> open_at(const LocalApi& api, const std::string& path, int read_timeout_s) {
    const int fd = api.socket ? connect_unix(*api.socket) : connect_tcp(api.port);
    if (fd < 0) return fail(std::strerror(errno));
    auto stream = std::make_unique<Stream>(fd);
    timeval tv{read_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: local-tailscaled.sock\r\n";
    // The Unix socket proves who we are by the peer's credentials; the TCP
    // endpoint wants the proof file's token.
    if (!api.socket) request += "Authorization: Basic " + digest::base64_encode(":" + api.token) + "\r\n";
    request += "Accept: application/json\r\n\r\n";
    if (!send_all(fd, request)) return fail(std::strerror(errno));
    Stream::ReadError err{};
    auto status_line = stream->read_line(err);
    if (!status_line) {
        if (err != Stream::ReadError::none) return fail(err, read_error_text(err));
        return fail("local API closed during headers");
    }
    if (status_line->find(" 200") == std::string::npos) return fail("local API refused: " + text::trim(*status_line));
    for (;;) {
        auto header = stream->read_line(err);
        if (!header) {
            if (err != Stream::ReadError::none) return fail(err, read_error_text(err));
            return fail("local API closed during headers");
        }
        if (text::trim(*header).empty()) break;
    }
    return stream;
}

Result<std::unique_ptr<Stream>> open(const std::string& path, int read_timeout_s) {
    auto api = local_api();
    if (!api) return fail("no Tailscale local API endpoint");
    return open_at(*api, path, read_timeout_s);
}

std::optional<json> status_at(const LocalApi& api) {
    auto stream = open_at(api, "/localapi/v0/status", 4);
    if (!stream) return std::nullopt;
    Chunked body(**stream);
    std::string text;
    char buf[8192];
    for (;;) {
        auto got = body.read(buf, sizeof buf);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        text.append(buf, *got);
        if (text.size() > (64u << 20)) return std::nullopt;
    }
    if (!text::is_valid_utf8(text)) return std::nullopt;
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> status() {
    auto api = local_api();
    if (!api) return std::nullopt;
    return status_at(*api);
}

std::vector<Peer> parse_peers(const json& value) {
    std::vector<Peer> out;
    if (!value.is_object()) return out;
    auto it = value.find("Peer");
    if (it == value.end() || !it->is_object()) return out;
    for (const auto& [key, item] : it->items()) {
        if (!item.is_object()) continue;
        auto pk = item.find("PublicKey");
        if (pk == item.end() || !pk->is_string() || pk->get<std::string>().empty()) continue;
        Peer p;
        p.public_key = pk->get<std::string>();
        if (auto h = item.find("HostName"); h != item.end() && h->is_string()) p.host_name = h->get<std::string>();
        if (auto d = item.find("DNSName"); d != item.end() && d->is_string()) {
            const auto dns = d->get<std::string>();
            p.dns_name = dns.substr(0, dns.find('.'));
        }
        if (auto a = item.find("TailscaleIPs"); a != item.end() && a->is_array()) {
            for (const auto& ip : *a)
                if (ip.is_string()) p.addresses.push_back(ip.get<std::string>());
        }
        if (auto o = item.find("Online"); o != item.end() && o->is_boolean()) p.online = o->get<bool>();
        auto act = item.find("Active");
        auto cur = item.find("CurAddr");
        p.active = (act != item.end() && act->is_boolean() && act->get<bool>()) ||
                   (cur != item.end() && cur->is_string() && !cur->get<std::string>().empty());
        out.push_back(std::move(p));
    }
    return out;
}

void refresh(Inner& inner, const std::optional<json>& value) {
    if (!value) return;
    auto peers = parse_peers(*value);
    std::lock_guard lock(inner.view_mutex);
    if (reachable_keys(inner.view.peers) != reachable_keys(peers)) inner.generation.fetch_add(1, std::memory_order_acq_rel);
    inner.view.peers = std::move(peers);
    inner.view.refreshed_at = Clock::now();
}

void refresh(Inner& inner) {
    auto api = inner.locate ? inner.locate() : local_api();
    refresh(inner, api ? status_at(*api) : std::nullopt);
}

Tailnet Tailnet::watch(std::function<std::optional<LocalApi>()> locate) {
    auto inner = std::make_shared<Inner>();
    inner->locate = std::move(locate);
    auto started = thread::spawn_detached("brek-tailnet", [inner] { watcher_loop(inner); });
    if (!started) log::warn("brek::tailnet", "tailnet: watcher not started: {}", started.error().message);
    return Tailnet(std::move(inner));
}

Tailnet Tailnet::detached() { return Tailnet(std::make_shared<Inner>()); }

Tailnet::~Tailnet() {
    if (m_inner) m_inner->stopped.store(true, std::memory_order_release);
}

std::optional<std::vector<Peer>> Tailnet::peers() const {
    std::lock_guard lock(m_inner->view_mutex);
    if (!m_inner->view.refreshed_at || Clock::now() - *m_inner->view.refreshed_at >= 90s) return std::nullopt;
    return m_inner->view.peers;
}

uint64_t Tailnet::generation() const { return m_inner->generation.load(std::memory_order_acquire); }

}  // namespace brek::tailnet
