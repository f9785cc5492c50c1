#include "tailnet.h"

#include "base/json.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "digest.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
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
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

// Closes a descriptor that failed to connect, keeping (or setting) errno for the caller.
int failed(UniqueFd& fd, int err = errno) {
    fd.reset();
    errno = err;
    return -1;
}

// Both connects give the descriptor, or -1 with errno telling why.
int connect_unix(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(fd);
    return fd.release();
}

// Connects within two seconds.
int connect_tcp(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.open()) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!connect_within(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, 2000)) return failed(fd);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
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
        auto last_refresh = Clock::now();
        while (!inner->stopped.load(std::memory_order_acquire)) {
            auto line = (*stream)->read_line();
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

// ---- the local API over HTTP/1.1 ------------------------------------------

struct Stream::Impl {
    asio::io_context io;
    asio::generic::stream_protocol::socket socket{io};
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    int timeout_ms = 0;

    // Runs one Beast read until it makes progress or fails; the socket is
    // non-blocking, so a silent peer shows as "would block" after the time-out
    // instead of holding the thread (the watcher checks for a stop between reads).
    // `progressed` tells when bytes already read are worth handing back before waiting.
    template <typename Read, typename Progressed>
    Result<void> pump(Read read, Progressed progressed) {
        for (;;) {
            beast::error_code ec;
            read(ec);
            if (ec == http::error::need_buffer) return {};
            if (ec != asio::error::would_block) {
                if (ec) return fail(Stream::ReadError::io, ec.message());
                return {};
            }
            if (progressed()) return {};
            pollfd p{socket.native_handle(), POLLIN, 0};
            const int rc = ::poll(&p, 1, timeout_ms);
            if (rc == 0) return fail(Stream::ReadError::would_block, "would block");
            if (rc < 0 && errno != EINTR) return fail(Stream::ReadError::io, std::strerror(errno));
        }
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Stream::~Stream() = default;

Result<size_t> Stream::read(char* out, size_t n) {
    auto& s = *m_impl;
    if (n == 0 || s.parser.is_done()) return 0;
    auto& body = s.parser.get().body();
    body.data = out;
    body.size = n;
    auto read = s.pump([&](beast::error_code& ec) { http::read(s.socket, s.buffer, s.parser, ec); },
                       [&] { return body.size < n; });
    const size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    // Bytes that arrived before a time-out or an error are given first; the error comes with the next read.
    if (got > 0) return got;
    if (!read) return std::unexpected(read.error());
    return 0;
}

Result<std::optional<std::string>> Stream::read_line() {
    for (;;) {
        const size_t nl = m_line.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_line.substr(0, nl);
            m_line.erase(0, nl + 1);
            return std::optional<std::string>(std::move(line));
        }
        char buf[8192];
        const size_t got = BREK_TRY(read(buf, sizeof buf));
        if (got == 0) {
            if (m_line.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::exchange(m_line, {}));
        }
        m_line.append(buf, got);
    }
}

Result<std::unique_ptr<Stream>> open_at(const LocalApi& api, const std::string& path, int read_timeout_s) {
    const int fd = api.socket ? connect_unix(*api.socket) : connect_tcp(api.port);
    if (fd < 0) return fail(std::strerror(errno));
    auto impl = std::make_unique<Stream::Impl>();
    impl->timeout_ms = read_timeout_s * 1000;
    beast::error_code ec;
    impl->socket.assign(api.socket ? asio::generic::stream_protocol(AF_UNIX, 0)
                                   : asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                        fd, ec);
    if (ec) {
        ::close(fd);
        return fail(ec.message());
    }
    // The watch stream never ends and a status can be large: the caller bounds what it keeps.
    impl->parser.body_limit(boost::none);

    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, "local-tailscaled.sock");
    // The Unix socket proves who we are by the peer's credentials; the TCP
    // endpoint wants the proof file's token.
    if (!api.socket) request.set(http::field::authorization, "Basic " + digest::base64_encode(":" + api.token));
    request.set(http::field::accept, "application/json");
    http::write(impl->socket, request, ec);
    if (ec) return fail(ec.message());

    impl->socket.non_blocking(true, ec);
    if (ec) return fail(ec.message());
    auto& s = *impl;
    auto headers = s.pump([&](beast::error_code& e) { http::read_header(s.socket, s.buffer, s.parser, e); },
                          [] { return false; });
    if (!headers) {
        if (headers.error().is(Stream::ReadError::would_block)) return std::unexpected(headers.error());
        return fail("local API closed during headers");
    }
    const auto& response = s.parser.get();
    if (response.result_int() != 200) {
        const std::string line = "HTTP/" + std::to_string(response.version() / 10) + "." +
                                 std::to_string(response.version() % 10) + " " +
                                 std::to_string(response.result_int()) + " " + std::string(response.reason());
        return fail("local API refused: " + text::trim(line));
    }
    return std::make_unique<Stream>(std::move(impl));
}

Result<std::unique_ptr<Stream>> open(const std::string& path, int read_timeout_s) {
    auto api = local_api();
    if (!api) return fail("no Tailscale local API endpoint");
    return open_at(*api, path, read_timeout_s);
}

std::optional<json> status_at(const LocalApi& api) {
    auto stream = open_at(api, "/localapi/v0/status", 4);
    if (!stream) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        auto got = (*stream)->read(buf, sizeof buf);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        text.append(buf, *got);
        if (text.size() > (64u << 20)) return std::nullopt;
    }
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto value = brek::json::parse(text);
    if (!value) return std::nullopt;
    return std::move(*value);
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
