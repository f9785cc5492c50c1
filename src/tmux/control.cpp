#include "tmux/control.h"

#include "base/log.h"
#include "base/text.h"
#include "tmux/runner.h"
#include "tmux_cc_sweep/tmux_cc_sweep.h"
#include "tmux_socket/tmux_socket.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace brek::tmux::control {
namespace {

constexpr std::string_view kLog = "brek::tmux";

struct Client {
    pid_t pid = -1;
    int fd = -1;          // our end of the socket pair that is the client's standard input and output
    std::string socket;   // the server it talks to
    std::string buffered; // read but not yet consumed
};

std::mutex s_mutex;  // one batch at a time; guards s_client
Client s_client;

void stop_locked() {
    if (s_client.fd >= 0) ::close(s_client.fd);  // end of input: the client detaches and exits
    if (s_client.pid > 0) {
        ::kill(s_client.pid, SIGTERM);
        ::waitpid(s_client.pid, nullptr, 0);
    }
    s_client = Client{};
}

Error timed_out(const std::vector<std::string>& args) {
    return Error("the local tmux server did not answer in time (tmux " + (args.empty() ? std::string() : args.front()) +
                 "): it may be stopped or busy, and the command may or may not have run");
}

Result<void> start_locked(const std::string& socket) {
    // A client would start a server: without one there is nothing to talk to.
    if (!tmux_socket::answers(socket)) return fail("no server running on " + socket);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return fail(std::string("tmux control client: socketpair: ") + std::strerror(errno));
    auto command = cmd();
    command.add_args({"-C", "new-session", "-A", "-s", std::string(tmux_cc_sweep::kControlSession), "cat"});
    auto pid = process::spawn(command, process::Stdio{sv[1], sv[1], -1}, process::Group::Own);
    ::close(sv[1]);
    if (!pid) {
        ::close(sv[0]);
        return fail("tmux control client: " + pid.error());
    }
    s_client.pid = *pid;
    s_client.fd = sv[0];
    s_client.socket = socket;
    return {};
}

// Waits for the client's socket until the deadline; false when it passed.
bool wait_for(short events, process::Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
        if (left <= 0) return false;
        pollfd p{s_client.fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the read or write reports it
    }
}

enum class Io { Ok, Timeout, Closed };

Io write_all(std::string_view data, process::Deadline deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(s_client.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(POLLOUT, deadline)) return Io::Timeout;
            continue;
        }
        return Io::Closed;
    }
    return Io::Ok;
}

Io read_line(std::string& line, process::Deadline deadline) {
    for (;;) {
        if (const auto nl = s_client.buffered.find('\n'); nl != std::string::npos) {
            line.assign(s_client.buffered, 0, nl);
            s_client.buffered.erase(0, nl + 1);
            return Io::Ok;
        }
        if (!wait_for(POLLIN, deadline)) return Io::Timeout;
        char buf[16384];
        const ssize_t n = ::recv(s_client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) s_client.buffered.append(buf, static_cast<size_t>(n));
        else if (n == 0) return Io::Closed;
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Io::Closed;
    }
}

// "%begin <time> <number> <flags>": the time and number (which its %end
// repeats) of a block answering one of our commands (flags 1); nothing for
// any other line.
std::optional<std::string> our_block(std::string_view line) {
    if (!line.starts_with("%begin ")) return std::nullopt;
    const auto last = line.rfind(' ');
    if (line.substr(last + 1) != "1") return std::nullopt;
    return std::string(line.substr(7, last - 7));
}

}  // namespace

bool can_carry(const std::vector<std::string>& args) {
    for (const auto& a : args)
        for (unsigned char c : a)
            if (c == '\'' || c < 0x20 || c == 0x7f) return false;
    return !args.empty();
}

Result<std::vector<std::string>> run_batch(const std::vector<std::vector<std::string>>& commands,
                                           process::Deadline deadline) {
    for (const auto& args : commands)
        if (!can_carry(args)) return fail("tmux control client: an argument cannot be sent in a command line");
    std::lock_guard lock(s_mutex);
    const std::string socket = tmux_socket::canonical();
    if (s_client.pid > 0 && s_client.socket != socket) stop_locked();
    std::vector<std::string> outputs;
    for (const auto& args : commands) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "'" : " '") + a + "'";
        line += '\n';
        // A client whose server went away ends too; one found gone before
        // its answer began never passed the command on: start another once.
        bool fresh = false;
        Io io = Io::Closed;
        std::optional<std::string> block;
        std::string output;
        bool failed = false;
        for (int attempt = 0; attempt < 2 && io == Io::Closed && !block; ++attempt) {
            if (s_client.pid > 0 && (attempt > 0 || ::waitpid(s_client.pid, nullptr, WNOHANG) == s_client.pid)) {
                if (attempt == 0) s_client.pid = -1;  // reaped just now
                stop_locked();
            }
            if (s_client.pid <= 0) {
                BREK_TRY_VOID(start_locked(socket));
                fresh = true;
            }
            io = write_all(line, deadline);
            while (io == Io::Ok) {
                std::string got;
                io = read_line(got, deadline);
                if (io != Io::Ok) break;
                if (!block) {
                    if (got == "%exit" || got.starts_with("%exit ")) io = Io::Closed;
                    else block = our_block(got);
                    continue;  // notifications and our own start-up block
                }
                const bool end = got.starts_with("%end ") && std::string_view(got).substr(5).starts_with(*block);
                const bool error = got.starts_with("%error ") && std::string_view(got).substr(7).starts_with(*block);
                if (end || error) {
                    failed = error;
                    break;
                }
                output += got;
                output += '\n';
            }
            if (fresh) break;  // a client started for this command gets no second one
        }
        if (io != Io::Ok) {
            // Out of step with the client: start afresh next time.
            stop_locked();
            if (io == Io::Timeout) return std::unexpected(timed_out(args));
            log::debug(kLog, "tmux control client ended while running {}", args.front());
            return fail("no server running on " + socket + " (the control client ended)");
        }
        if (failed) return fail("tmux " + args.front() + " failed: " + text::trim(output));
        outputs.push_back(std::move(output));
    }
    return outputs;
}

void stop_client() {
    std::lock_guard lock(s_mutex);
    stop_locked();
}

}  // namespace brek::tmux::control
