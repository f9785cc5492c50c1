#include "manager_call/bridge_http.h"

#include "base/fd.h"
#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brek::manager_call {
namespace {

using Clock = std::chrono::steady_clock;

struct Url {
    std::string host;
    std::string port;
    std::string path;
};

Result<Url> parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return fail(fmt::format("only http:// addresses are supported: {}", url));
    url.remove_prefix(kScheme.size());
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    Url out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        out.host = std::string(authority.substr(0, colon));
        out.port = std::string(authority.substr(colon + 1));
    } else {
        out.host = std::string(authority);
        out.port = "80";
    }
    if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
    if (out.host.empty()) return fail(fmt::format("no host in {}", url));
    return out;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

Result<void> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = remaining_ms(deadline);
        if (ms == 0) return fail("timed out");
        const int rc = ::poll(&p, 1, ms);
        if (rc > 0) return {};
        if (rc == 0) return fail("timed out");
        if (errno != EINTR) return fail(std::strerror(errno));
    }
}

Result<UniqueFd> connect_to(const Url& url, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0)
        return fail(fmt::format("cannot resolve {}: {}", url.host, ::gai_strerror(rc)));
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd.open()) continue;
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            if (auto w = wait_for(fd.get(), POLLOUT, deadline); !w) {
                last = w.error().message;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = std::strerror(err);
                continue;
            }
        }
        ::freeaddrinfo(found);
        return fd;
    }
    ::freeaddrinfo(found);
    return fail(fmt::format("cannot connect to {}:{}: {}", url.host, url.port, last));
}

// A chunked body decoded; nothing when it is cut short or malformed.
std::optional<std::string> unchunk(std::string_view raw) {
    std::string out;
    for (;;) {
        const size_t eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        size_t size = 0;
        const std::string_view hex = raw.substr(0, raw.find_first_of(";\r"));
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
        if (ec != std::errc() || hex.empty()) return std::nullopt;
        raw.remove_prefix(eol + 2);
        if (size == 0) return out;
        if (raw.size() < size + 2) return std::nullopt;
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

}  // namespace

Result<HttpReply> post_json(std::string_view address, std::string_view body, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const Url url = BREK_TRY(parse_url(address));
    UniqueFd fd = BREK_TRY(connect_to(url, deadline));
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        url.path, url.host, url.port, body.size(), body);
    std::string_view left = request;
    while (!left.empty()) {
        BREK_TRY_VOID(wait_for(fd.get(), POLLOUT, deadline));
        const ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(std::strerror(errno));
        }
        left.remove_prefix(static_cast<size_t>(n));
    }
    constexpr size_t kMaxReply = 4 << 20;
    std::string raw;
    std::optional<size_t> body_start;
    std::optional<size_t> content_length;
    bool chunked = false;
    for (;;) {
        if (body_start && content_length && raw.size() >= *body_start + *content_length) break;
        BREK_TRY_VOID(wait_for(fd.get(), POLLIN, deadline));
        char buf[16384];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        raw.append(buf, static_cast<size_t>(n));
        if (raw.size() > kMaxReply) return fail("reply too large");
        if (!body_start) {
            const size_t end = raw.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            body_start = end + 4;
            const std::string head = text::ascii_lower(std::string_view(raw).substr(0, end));
            if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                size_t v = 0;
                const std::string value = text::trim(std::string_view(head).substr(at + 17, head.find("\r\n", at + 2) - at - 17));
                if (std::from_chars(value.data(), value.data() + value.size(), v).ec == std::errc()) content_length = v;
            }
            chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
        }
        if (chunked && body_start && raw.find("\r\n0\r\n", *body_start - 2) != std::string::npos) break;
    }
    if (!body_start) return fail("the reply ended before its head");
    HttpReply reply;
    const std::string_view status_line = std::string_view(raw).substr(0, raw.find("\r\n"));
    const size_t sp = status_line.find(' ');
    if (!status_line.starts_with("HTTP/1.") || sp == std::string_view::npos ||
        std::from_chars(status_line.data() + sp + 1, status_line.data() + status_line.size(), reply.status).ec !=
            std::errc())
        return fail("malformed reply");
    std::string_view rest = std::string_view(raw).substr(*body_start);
    if (chunked) {
        auto decoded = unchunk(rest);
        if (!decoded) return fail("malformed chunked reply");
        reply.body = std::move(*decoded);
    } else if (content_length) {
        if (rest.size() < *content_length) return fail("the reply ended early");
        reply.body = std::string(rest.substr(0, *content_length));
    } else {
        reply.body = std::string(rest);
    }
    return reply;
}

}  // namespace brek::manager_call
