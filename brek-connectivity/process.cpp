#include "process.h"

#include "base/text.h"
#include "base/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace brek::process {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The running child while the runner owns it; releasing it unreaped kills the
// whole group and waits for the child, whatever path leaves the runner.
struct OwnedProcess {
    pid_t pid = -1;
    bool reaped = false;
    bool status_collected = false;
    int status = 0;

    ~OwnedProcess() {
        if (pid <= 0 || reaped) return;
        ::kill(-pid, SIGKILL);
        if (!status_collected) {
            ::kill(pid, SIGKILL);
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

std::vector<std::string> build_environment(const Command& command) {
    std::map<std::string, std::string> env;
    std::vector<std::string> order;
    if (!command.env_clear) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(kv.substr(0, eq));
            if (env.emplace(key, std::string(kv.substr(eq + 1))).second) order.push_back(key);
        }
    }
    for (const auto& key : command.env_remove) env.erase(key);
    for (const auto& [key, value] : command.env_set) {
        if (!env.contains(key)) order.push_back(key);
        env[key] = value;
    }
    std::vector<std::string> out;
    for (const auto& key : order)
        if (auto it = env.find(key); it != env.end()) out.push_back(key + "=" + it->second);
    return out;
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const ssize_t n = ::write(fd, data, len);
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&block, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

std::string Command::display() const {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
}

bool Output::exited() const { return WIFEXITED(status); }
std::optional<int> Output::exit_code() const {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}
std::optional<int> Output::signal() const {
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return std::nullopt;
}

std::string RunError::text() const {
    switch (kind) {
        case Kind::Cancelled: return "operation cancelled; remote execution may be uncertain";
        case Kind::DeadlineExceeded: return "operation deadline exceeded; remote execution may be uncertain";
        case Kind::OutputLimit: return "operation output limit exceeded";
        case Kind::Io: return "subprocess I/O: " + io_text;
    }
    return "subprocess I/O: " + io_text;
}

RunResult run(const Command& command, std::string_view input, Deadline deadline, uint64_t limit) {
    static const std::atomic<bool> never{false};
    return run_cancellable(command, input, deadline, limit, never);
}

RunResult run_cancellable(const Command& command, std::string_view input, Deadline deadline, uint64_t limit,
                          const std::atomic<bool>& cancel) {
    using K = RunError::Kind;
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(RunError{K::Cancelled, {}});
    if (deadline.expired()) return std::unexpected(RunError{K::DeadlineExceeded, {}});

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(RunError::io(errno_text(errno)));
    Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(RunError::io(errno_text(errno)));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(RunError::io(errno_text(errno)));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // dup2 of a descriptor onto itself clears its close-on-exec flag in the child only.
    for (int fd : command.inherit_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
    // A group of its own from the first instruction, an empty signal mask and
    // default dispositions (the application ignores SIGPIPE; children must not inherit that).
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_store;
    argv_store.reserve(command.args.size() + 1);
    argv_store.push_back(command.program);
    argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_store = build_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(RunError::io(errno_text(rc)));

    OwnedProcess child;
    child.pid = pid;
    in_r.reset();
    out_w.reset();
    err_w.reset();
    for (int fd : {in_w.get(), out_r.get(), err_r.get()})
        if (!set_nonblocking(fd)) return std::unexpected(RunError::io(errno_text(errno)));

    size_t written = 0;
    uint64_t budget = limit;
    Output output;
    bool exited = false;
    std::array<char, 16384> buf;

    if (cancel.load(std::memory_order_acquire)) return std::unexpected(RunError{K::Cancelled, {}});

    // Reads one stream for this pass; gives the bytes moved or an error.
    const auto read_stream = [&](Fd& fd, std::string& sink) -> std::expected<size_t, RunError> {
        size_t moved = 0;
        for (int i = 0; i < 16 && fd.open(); ++i) {
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                if (static_cast<uint64_t>(n) > budget) return std::unexpected(RunError{K::OutputLimit, {}});
                budget -= static_cast<uint64_t>(n);
                sink.append(buf.data(), static_cast<size_t>(n));
                moved += static_cast<size_t>(n);
            } else if (n == 0) {
                fd.reset();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno == EINTR) {
                continue;
            } else {
                return std::unexpected(RunError::io(errno_text(errno)));
            }
        }
        return moved;
    };

    for (;;) {
        if (deadline.expired()) return std::unexpected(RunError{K::DeadlineExceeded, {}});
        size_t moved = 0;

        if (in_w.open()) {
            if (written >= input.size()) {
                in_w.reset();
            } else {
                const size_t piece = std::min<size_t>(65536, input.size() - written);
                const ssize_t n = write_no_sigpipe(in_w.get(), input.data() + written, piece);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                    moved += static_cast<size_t>(n);
                } else if (n < 0 && errno == EPIPE) {
                    in_w.reset();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return std::unexpected(RunError::io(errno_text(errno)));
                }
            }
        }

        auto o = read_stream(out_r, output.stdout_bytes);
        if (!o) return std::unexpected(o.error());
        moved += *o;
        auto e = read_stream(err_r, output.stderr_bytes);
        if (!e) return std::unexpected(e.error());
        moved += *e;

        if (!exited) {
            int st = 0;
            const pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w < 0 && errno != EINTR) return std::unexpected(RunError::io(errno_text(errno)));
            if (w == pid) {
                exited = true;
                child.status_collected = true;
                output.status = st;
            }
        }

        if (exited && !out_r.open() && !err_r.open()) {
            if (written < input.size() && output.success())
                return std::unexpected(RunError::io("command exited before all input was written"));
            child.reaped = true;
            return output;
        }

        if (moved == 0) {
            const auto left = deadline.remaining();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            const auto ms = secs.count() * 1000 +
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count() / 1000000;
            const int timeout = ms < 1 ? 1 : static_cast<int>(std::min<int64_t>(ms, 10));
            std::array<pollfd, 3> fds{};
            nfds_t n = 0;
            if (in_w.open()) fds[n++] = pollfd{in_w.get(), POLLOUT, 0};
            if (out_r.open()) fds[n++] = pollfd{out_r.get(), POLLIN, 0};
            if (err_r.open()) fds[n++] = pollfd{err_r.get(), POLLIN, 0};
            if (n == 0) {
                ::usleep(static_cast<useconds_t>(timeout) * 1000);
            } else if (::poll(fds.data(), n, timeout) < 0 && errno != EINTR) {
                return std::unexpected(RunError::io(errno_text(errno)));
            }
        }
        if (cancel.load(std::memory_order_acquire)) return std::unexpected(RunError{K::Cancelled, {}});
    }
}

// ---- LogTail -------------------------------------------------------------

struct LogTail::Shared {
    std::atomic<bool> stop{false};
    std::mutex reader_mutex;
    Fd reader;
    std::mutex buffer_mutex;
    std::deque<char> buffer;
};

namespace {

// One read step shared by the drain thread and text(): reader lock first, then buffer.
ssize_t drain_once(LogTail::Shared& s) {
    std::lock_guard reader(s.reader_mutex);
    std::array<char, 4096> local{};
    const ssize_t n = s.reader.open() ? ::read(s.reader.get(), local.data(), local.size()) : 0;
    if (n >= 0) {
        std::lock_guard buffer(s.buffer_mutex);
        s.buffer.insert(s.buffer.end(), local.data(), local.data() + n);
        while (s.buffer.size() > LogTail::kKeep) s.buffer.pop_front();
    }
    return n;
}

}  // namespace

std::expected<std::unique_ptr<LogTail>, std::string> LogTail::drain(int fd) {
    if (!set_nonblocking(fd)) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    auto shared = std::make_shared<Shared>();
    shared->reader = Fd(fd);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno_text(errno));
    std::unique_ptr<LogTail> tail(new LogTail());
    tail->m_shared = shared;
    tail->m_wake = pair[0];
    const int thread_end = pair[1];
    auto t = thread::spawn("ssh-diagnostics", [shared, fd, thread_end] {
        while (!shared->stop.load(std::memory_order_acquire)) {
            const ssize_t n = drain_once(*shared);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{thread_end, POLLIN, 0}};
            ::poll(fds.data(), fds.size(), -1);
        }
        ::close(thread_end);
    });
    if (!t) {
        ::close(thread_end);
        ::close(pair[0]);
        tail->m_wake = -1;
        return std::unexpected(t.error().message);
    }
    tail->m_thread = std::move(*t);
    return tail;
}

LogTail::~LogTail() {
    if (m_shared) m_shared->stop.store(true, std::memory_order_release);
    if (m_wake >= 0) ::shutdown(m_wake, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_wake >= 0) ::close(m_wake);
}

std::string LogTail::text() {
    for (int i = 0; i < 16; ++i)
        if (drain_once(*m_shared) <= 0) break;
    std::string bytes;
    {
        std::lock_guard buffer(m_shared->buffer_mutex);
        bytes.assign(m_shared->buffer.begin(), m_shared->buffer.end());
    }
    return text::trim(text::utf8_lossy(bytes));
}

}  // namespace brek::process
