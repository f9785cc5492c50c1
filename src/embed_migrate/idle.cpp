// The two readings the holds take from outside the process: the voice
// bridge's session (a loopback HTTP GET) and the user's idle time.

#include "embed_migrate/holds.h"

#include "base/env.h"
#include "base/fd.h"
#include "base/text.h"
#include "process.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace brek::embed_migrate {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The body of a chunked answer, or nothing when it is malformed.
std::optional<std::string> unchunk(std::string_view body) {
    std::string out;
    for (size_t pos = 0;;) {
        const size_t eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) return std::nullopt;
        const size_t n = std::strtoul(std::string(body.substr(pos, eol - pos)).c_str(), nullptr, 16);
        if (n == 0) return out;
        if (eol + 2 + n > body.size()) return std::nullopt;
        out.append(body.substr(eol + 2, n));
        pos = eol + 2 + n + 2;
    }
}

}  // namespace

// Only loopback addresses are asked: the bridge runs on this machine, and a
// configured URL elsewhere must not make background work call out.
std::optional<std::string> loopback_get(const std::string& url, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (!url.starts_with("http://")) return std::nullopt;
    const std::string rest = url.substr(7);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host;
    std::string port_text = "80";
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    const unsigned long port = std::strtoul(port_text.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (host == "127.0.0.1" || host == "localhost") {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else if (host == "::1") {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.open()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) != 1) return std::nullopt;
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return std::nullopt;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    for (size_t done = 0; done < req.size();) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) != 1) return std::nullopt;
        const ssize_t n = ::send(fd.get(), req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    std::string in;
    char buf[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) != 1) return std::nullopt;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > (1u << 20)) return std::nullopt;
    }
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos || !in.starts_with("HTTP/1.")) return std::nullopt;
    const size_t sp = in.find(' ');
    const int status = std::atoi(in.c_str() + sp + 1);
    if (status < 200 || status > 299) return std::nullopt;
    std::string head = in.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = in.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) return unchunk(body);
    return body;
}

namespace {

// The X screensaver extension, loaded when first needed so the core does not
// link X: XOpenDisplay once, then XScreenSaverQueryInfo per reading.
struct XScreenSaver {
    struct Info {
        unsigned long window;
        int state, kind;
        unsigned long til_or_since, idle, event_mask;
    };
    void* display = nullptr;
    unsigned long root = 0;
    Info* (*alloc_info)() = nullptr;
    int (*query_info)(void*, unsigned long, Info*) = nullptr;
    int (*free_fn)(void*) = nullptr;
    bool tried = false;

    bool open() {
        if (tried) return display != nullptr;
        tried = true;
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xss = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !xss) return false;
        auto open_display = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
        auto default_root = reinterpret_cast<unsigned long (*)(void*)>(::dlsym(x11, "XDefaultRootWindow"));
        auto query_ext = reinterpret_cast<int (*)(void*, int*, int*)>(::dlsym(xss, "XScreenSaverQueryExtension"));
        alloc_info = reinterpret_cast<Info* (*)()>(::dlsym(xss, "XScreenSaverAllocInfo"));
        query_info = reinterpret_cast<int (*)(void*, unsigned long, Info*)>(::dlsym(xss, "XScreenSaverQueryInfo"));
        free_fn = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XFree"));
        if (!open_display || !default_root || !query_ext || !alloc_info || !query_info || !free_fn) return false;
        display = open_display(nullptr);
        if (!display) return false;
        int ev = 0, er = 0;
        if (!query_ext(display, &ev, &er)) {
            display = nullptr;
            return false;
        }
        root = default_root(display);
        return true;
    }
};

std::mutex g_x_mutex;
XScreenSaver g_x;

std::optional<double> logind_idle_seconds() {
    const auto session = env::value("XDG_SESSION_ID");
    if (!session) return std::nullopt;
    process::Command cmd("loginctl");
    cmd.add_args({"show-session", *session, "-p", "Type", "-p", "IdleHint", "-p", "IdleSinceHintMonotonic"});
    auto out = process::run(cmd, "", process::Deadline::after(std::chrono::seconds(2)), 64 * 1024);
    if (!out || !out->success()) return std::nullopt;
    std::string type, idle_hint;
    double since_us = -1;
    for (const auto line : text::lines(out->stdout_bytes)) {
        if (line.starts_with("Type=")) type = std::string(line.substr(5));
        if (line.starts_with("IdleHint=")) idle_hint = std::string(line.substr(9));
        if (line.starts_with("IdleSinceHintMonotonic="))
            since_us = std::strtod(std::string(line.substr(23)).c_str(), nullptr);
    }
    if (type != "x11" && type != "wayland" && type != "mir") return std::nullopt;
    if (idle_hint != "yes") return 0.0;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now_us = double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
    return since_us >= 0 ? (now_us - since_us) / 1e6 : 0.0;
}

}  // namespace

std::optional<double> user_idle_seconds() {
    if (env::value("DISPLAY")) {
        std::lock_guard lock(g_x_mutex);
        if (g_x.open()) {
            XScreenSaver::Info* info = g_x.alloc_info();
            if (info) {
                const bool ok = g_x.query_info(g_x.display, g_x.root, info) != 0;
                const double idle = double(info->idle) / 1000.0;
                g_x.free_fn(info);
                return ok ? idle : 0.0;
            }
            return 0.0;
        }
    }
    return logind_idle_seconds();
}

}  // namespace brek::embed_migrate
