// A stand-in fleet node: it accepts the command line the systemd user unit
// gives it, keeps running, and serves its control socket with the node's
// request checks. It has no links to other machines, so a well-formed request
// is answered with {"ok": false} and the reason; the core then falls back to
// its other routes. It exists so the unit has a real program to keep alive.
//
//   brek-fleet-node dial --state-dir DIR --control SOCKET --serve-bridge HOST:PORT --serve-mcp HOST:PORT

#include "base/base64.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr, "usage: brek-fleet-node dial --state-dir DIR --control SOCKET --serve-bridge HOST:PORT "
                         "--serve-mcp HOST:PORT\n");
    return 2;
}

// One JSON line within 5 s, or why not.
std::string read_line(int fd, std::string& error) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char c;
    while (line.size() < (1u << 20)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "reading the request: timed out";
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("reading the request: ") + std::strerror(errno);
            return {};
        }
        if (n == 0 || c == '\n') return line;
        line += c;
    }
    error = "reading the request: line too long";
    return {};
}

nlohmann::json answer(const std::string& line) {
    using nlohmann::json;
    auto failure = [](std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; };
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return failure("request must be one JSON line: not a JSON object");
    const auto to = request.value("to", "");
    auto key = brek::base64::decode(to);
    if (!key || key->size() != 32) return failure("\"to\" must be base64 of a 32-byte static public key");
    const auto kind = request.value("kind", "");
    if (kind != "tool" && kind != "mesh") return failure("\"kind\" is tool or mesh, not " + kind);
    return failure("no link to that fleet member (this node is a stand-in without peer links)");
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10 || std::string(argv[1]) != "dial") return usage();
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    for (const char* name : {"--state-dir", "--control", "--serve-bridge", "--serve-mcp"})
        if (!options.count(name) || options[name].empty()) return usage();
    const std::string socket_path = options["--control"];
    std::error_code ec;
    std::filesystem::create_directories(options["--state-dir"], ec);
    sockaddr_un addr{};
    if (socket_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "brek-fleet-node: control socket path too long\n");
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    ::unlink(socket_path.c_str());  // a stale socket of an earlier run
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    const mode_t old = ::umask(0177);  // the socket is created 0600, never briefly wider
    const int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "brek-fleet-node: cannot serve %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }
    ::chmod(socket_path.c_str(), 0600);
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this user's processes are served.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        std::string error;
        const auto line = read_line(fd, error);
        const auto reply = error.empty() ? answer(line) : nlohmann::json{{"ok", false}, {"error", error}};
        write_all(fd, reply.dump() + "\n");
        ::close(fd);
    }
    ::close(listener);
    ::unlink(socket_path.c_str());
    return 0;
}
