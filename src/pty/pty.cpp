#include "pty/pty.h"

#include "base/text.h"
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <utility>

extern char** environ;

namespace brek::pty {

namespace {

constexpr std::string_view kLogTarget = "brek_core::pty";
constexpr int kWriteRetries = 100;
constexpr int kWriteWaitMs = 100;
// Large writes are worth a record; keystrokes are not.
constexpr std::size_t kLogCompletedAbove = 256;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string describe(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view env_name(const char* entry) {
    std::string_view e(entry);
    return e.substr(0, e.find('='));
}

bool names_utf8(std::string_view name) {
    std::string lower = text::ascii_lower(name);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// Whether this system has the locale: a name it lacks makes the child's
// setlocale fail as a whole, leaving every category at "C".
bool locale_exists(const std::string& name) {
    locale_t l = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (!l) return false;
    ::freelocale(l);
    return true;
}

// The child's environment, built before fork: after fork only async-signal-safe
// calls are allowed, and setenv may take a lock that another thread held at fork.
// The child always gets a UTF-8 character type that this system has: the
// user's own when it is one, else C.UTF-8 (glibc has it built in). A locale
// the system lacks is dropped, and so is an LC_ALL that would force a non-UTF-8
// character type over ours.
std::vector<std::string> child_environment() {
    static constexpr std::string_view kReplaced[] = {"TERM", "COLORTERM", "CLAUDE_CODE_TMUX_TRUECOLOR",
                                                     "CLAUDECODE"};
    std::vector<std::string> env;
    std::optional<std::string> lang, lc_all, lc_ctype;
    bool has_terminfo = false;
    for (char** p = environ; p && *p; ++p) {
        std::string_view name = env_name(*p);
        bool replaced = false;
        for (auto r : kReplaced) replaced = replaced || name == r;
        if (replaced) continue;
        if (name == "LANG" || name.starts_with("LC_")) {
            std::string value(std::string_view(*p).substr(name.size() + 1));
            if (!value.empty() && !locale_exists(value)) continue;
            if (name == "LANG") lang = value;
            else if (name == "LC_ALL") {
                if (!value.empty() && !names_utf8(value)) continue;
                lc_all = value;
            } else if (name == "LC_CTYPE") {
                lc_ctype = value;
                continue;  // decided below
            }
        }
        has_terminfo = has_terminfo || name == "TERMINFO_DIRS";
        env.emplace_back(*p);
    }
    env.emplace_back("TERM=xterm-256color");
    env.emplace_back("COLORTERM=truecolor");
    env.emplace_back("CLAUDE_CODE_TMUX_TRUECOLOR=1");
    if (!lang) {
        lang = locale_exists("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
        env.push_back("LANG=" + *lang);
    }
    const bool all_decides = lc_all && !lc_all->empty();
    const std::string& ctype = lc_ctype && !lc_ctype->empty() ? *lc_ctype : *lang;
    if (!all_decides) {
        if (names_utf8(ctype)) {
            if (lc_ctype) env.push_back("LC_CTYPE=" + *lc_ctype);
        } else {
            env.emplace_back("LC_CTYPE=C.UTF-8");
        }
    } else if (lc_ctype) {
        env.push_back("LC_CTYPE=" + *lc_ctype);
    }
    if (!has_terminfo) env.emplace_back("TERMINFO_DIRS=/usr/share/terminfo:");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

bool is_would_block(const std::error_code& error) {
    return error.value() == EAGAIN || error.value() == EWOULDBLOCK;
}

std::int64_t exit_code_from_status(int status) {
    if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
    return -1;
}

IoResult<Pty> Pty::spawn(std::string_view shell, std::uint16_t cols, std::uint16_t rows) {
    std::optional<std::string> home;
    // A home folder that is not valid text is treated as unset.
    if (const char* h = std::getenv("HOME"); h && text::is_valid_utf8(h)) home = h;
    const std::string login_flag[] = {"-l"};
    return spawn_cmd(shell, login_flag, home, cols, rows);
}

IoResult<Pty> Pty::spawn_cmd(std::string_view program, std::span<const std::string> args,
                             const std::optional<std::string>& cwd, std::uint16_t cols, std::uint16_t rows) {
    // Everything the child needs is prepared here, before fork.
    std::string path = has_nul(program) ? std::string("/bin/zsh") : std::string(program);
    std::vector<std::string> argv_texts{path};
    for (const auto& a : args)
        if (!has_nul(a)) argv_texts.push_back(a);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> envp = pointers(env_texts);
    const char* dir = (cwd && !has_nul(*cwd)) ? cwd->c_str() : nullptr;

    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return std::unexpected(last_error());
    // Our master must not live on in children spawned later (by us or by any
    // other part of the process): a stray copy keeps the terminal open, so the
    // shell would never see its hang-up.
    set_cloexec(master);
    set_cloexec(slave);

    pid_t pid = ::fork();
    if (pid < 0) {
        auto error = last_error();
        ::close(master);
        ::close(slave);
        return std::unexpected(error);
    }
    if (pid == 0) {
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        if (dir) (void)::chdir(dir);
        // execvpe searches PATH as execvp does; only the environment is ours.
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    ::close(slave);
    int flags = ::fcntl(master, F_GETFL);
    if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return Pty(pid, master);
}

Pty::Pty(Pty&& other) noexcept
    : m_exit_status(other.m_exit_status.load()),
      m_pid(std::exchange(other.m_pid, -1)),
      m_master(std::exchange(other.m_master, -1)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
    if (this != &other) {
        release();
        m_exit_status.store(other.m_exit_status.load());
        m_pid = std::exchange(other.m_pid, -1);
        m_master = std::exchange(other.m_master, -1);
    }
    return *this;
}

Pty::~Pty() { release(); }

void Pty::release() {
    if (m_pid > 0 && m_exit_status.load() == kExitUnknown) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            record_exit(exit_code_from_status(status));
        else if (r == 0)
            ::kill(m_pid, SIGHUP);
        else if (errno == ECHILD)
            record_exit(-1);
    }
    m_pid = -1;
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

std::int64_t Pty::record_exit(std::int64_t code) {
    std::int64_t expected = kExitUnknown;
    if (m_exit_status.compare_exchange_strong(expected, code)) return code;
    return expected;
}

IoResult<std::size_t> Pty::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(m_master, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

IoResult<std::size_t> Pty::write(std::string_view bytes) {
    ssize_t n = ::write(m_master, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> Pty::write_all(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::size_t written = 0;
    int retries = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(m_master, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            retries = 0;
            continue;
        }
        if (n == 0) {
            log::warn(kLogTarget, "pty: write returned 0 after {}/{} bytes", written, bytes.size());
            break;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            if (++retries > kWriteRetries) {
                log::warn(kLogTarget, "pty: write_all stalled after {} retries, {}/{} bytes written", kWriteRetries,
                          written, bytes.size());
                break;
            }
            struct pollfd pfd {m_master, POLLOUT, 0};
            (void)::poll(&pfd, 1, kWriteWaitMs);
            continue;
        }
        std::error_code error(err, std::system_category());
        log::error(kLogTarget, "pty: write_all error after {}/{} bytes: {}", written, bytes.size(), describe(error));
        return std::unexpected(error);
    }
    if (bytes.size() > kLogCompletedAbove)
        log::info(kLogTarget, "pty: write_all completed {}/{} bytes", written, bytes.size());
    return written;
}

IoResult<void> Pty::resize(std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(m_master, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
    return {};
}

IoResult<std::int64_t> Pty::wait() {
    std::int64_t known = m_exit_status.load();
    if (known != kExitUnknown) return known;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(m_pid, &status, 0);
        if (r == m_pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(last_error());
    }
    // Recorded so that a later try_wait or the drop does not mistake the
    // already-reaped child for one that can no longer be waited for.
    return record_exit(exit_code_from_status(status));
}

IoResult<std::optional<std::int64_t>> Pty::try_wait() {
    std::int64_t known = m_exit_status.load();
    if (known != kExitUnknown) return known;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) return record_exit(exit_code_from_status(status));
    if (r == 0) return std::optional<std::int64_t>{};
    if (errno == ECHILD) return record_exit(-1);
    return std::unexpected(last_error());
}

}  // namespace brek::pty
