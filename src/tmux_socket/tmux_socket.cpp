#include "tmux_socket/tmux_socket.h"

#include "base/log.h"
#include "base/text.h"
#include "process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace brek::tmux_socket {
namespace {

constexpr const char* kLog = "brek::tmux";
using Clock = std::chrono::steady_clock;

std::mutex s_last_slow_mutex;
std::optional<Clock::time_point> s_last_slow;

std::string sys_error() { return std::strerror(errno); }

// Removes whatever is at path without following a link; empty text on success.
std::string remove_at(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR || errno == EPERM) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (!ec) return {};
        return ec.message();
    }
    return sys_error();
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// Lays `link` as a symbolic link to `target`: private parent, old entry removed.
std::string relink(const std::string& link, const std::string& target) {
    if (auto e = make_private_dir(parent_of(link)); !e.empty()) return e;
    if (exists_at_all(link))
        if (auto e = remove_at(link); !e.empty()) return e;
    if (::symlink(target.c_str(), link.c_str()) != 0) return sys_error();
    return {};
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.push_back(std::move(w));
    return out;
}

std::string unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return std::to_string(secs < 0 ? 0 : secs);
}

Outcome repair(const std::string& c, const std::string& l, const std::vector<std::string>& names, bool allow_revive) {
    const bool c_answers = answers(c);
    const bool l_answers = answers(l);

    if (c_answers) {
        if (is_symlink(c)) return Outcome::ok();
        if (!l_answers || is_symlink(l)) {
            if (points_to(l, c)) return Outcome::ok();
            if (auto e = relink(l, c); !e.empty()) {
                log::warn(kLog, "tmux socket: could not link {} -> {}: {}", l, c, e);
                return Outcome::ok();
            }
            return Outcome::of(Outcome::Kind::LinkedLegacy);
        }
        // A second server listens at the default place: move its socket aside.
        const std::string stray = (fs::path(l).parent_path() / (fs::path(l).filename().string() + ".stray-" + unix_seconds())).string();
        Outcome out = Outcome::of(Outcome::Kind::Split);
        if (::rename(l.c_str(), stray.c_str()) != 0) {
            log::error(kLog, "tmux socket: could not move stray socket {}: {}", l, sys_error());
            out.stray = l;
            return out;
        }
        if (auto e = relink(l, c); !e.empty()) log::error(kLog, "tmux socket: could not relink {}: {}", l, e);
        out.stray = stray;
        return out;
    }

    if (!l_answers || is_symlink(l)) {
        if (allow_revive) {
            auto ps = process::run(process::Command("/bin/ps").add_args({"-axo", "pid=,ppid=,command="}), "",
                                   process::Deadline::after(std::chrono::hours(24)), 16ull << 20);
            if (ps && ps->success()) {
                if (auto pid = detail::find_detached_server(text::utf8_lossy(ps->stdout_bytes), names)) {
                    ::kill(*pid, SIGUSR1);
                    const auto signalled = Clock::now();
                    while (Clock::now() - signalled < std::chrono::milliseconds(1500)) {
                        if (answers(c) || answers(l)) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    Outcome out = Outcome::of(Outcome::Kind::Revived);
                    out.pid = *pid;
                    out.then = std::make_shared<Outcome>(repair(c, l, names, false));
                    return out;
                }
            }
        }
        if (exists_at_all(c) && !answers(c)) remove_at(c);
        if (exists_at_all(l) && !answers(l)) remove_at(l);
        make_private_dir(parent_of(c));
        relink(l, c);
        return Outcome::of(Outcome::Kind::NoServer);
    }

    // Only the default place has a server (started while the link was missing): adopt it.
    std::string err = make_private_dir(parent_of(c));
    if (err.empty() && exists_at_all(c)) err = remove_at(c);
    if (err.empty() && ::symlink(l.c_str(), c.c_str()) != 0) err = sys_error();
    if (!err.empty()) log::warn(kLog, "tmux socket: could not link {} -> {}: {}", c, l, err);
    return Outcome::of(Outcome::Kind::LinkedCanonical);
}

}  // namespace

std::string Outcome::debug() const {
    switch (kind) {
        case Kind::Ok: return "Ok";
        case Kind::LinkedLegacy: return "LinkedLegacy";
        case Kind::LinkedCanonical: return "LinkedCanonical";
        case Kind::NoServer: return "NoServer";
        case Kind::Revived:
            return "Revived { pid: " + std::to_string(pid) + ", then: " + (then ? then->debug() : "Ok") + " }";
        case Kind::Split: return "Split { stray: \"" + stray + "\" }";
    }
    return "Ok";
}

std::string socket_dir() {
    const char* home = std::getenv("HOME");
    return (fs::path(home ? home : "/tmp") / ".brek" / "tmux").string();
}

std::string canonical() { return (fs::path(socket_dir()) / kLabel).string(); }

std::string legacy() {
    // tmux itself honours TMUX_TMPDIR for the folder of its labelled sockets.
    const char* tmp = std::getenv("TMUX_TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    return base + "/tmux-" + std::to_string(::getuid()) + "/" + kLabel;
}

Outcome ensure() {
    const std::string c = canonical();
    const std::string l = legacy();
    if (answers(c) && (is_symlink(c) || points_to(l, c))) return Outcome::ok();
    {
        std::lock_guard lock(s_last_slow_mutex);
        const auto now = Clock::now();
        if (s_last_slow && now - *s_last_slow < std::chrono::seconds(2)) return Outcome::ok();
        s_last_slow = now;
    }
    Outcome out = repair(c, l, {std::string("-L ") + kLabel, c}, true);
    switch (out.kind) {
        case Outcome::Kind::Ok:
        case Outcome::Kind::NoServer: break;
        case Outcome::Kind::Split:
            log::error(kLog, "tmux socket: a second tmux server had started on {}; its socket moved to {} and {} links to {} again",
                       l, out.stray, l, c);
            break;
        default: log::warn(kLog, "tmux socket: {}", out.debug()); break;
    }
    return out;
}

int ensure_code() { return ensure().code(); }

Outcome ensure_at(const std::string& c, const std::string& l, const std::vector<std::string>& names, bool allow_revive) {
    return repair(c, l, names, allow_revive);
}

std::string make_private_dir(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return ec.message();
    }
    ::chmod(dir.c_str(), 0700);
    return {};
}

bool answers(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_at_all(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool points_to(const std::string& link, const std::string& target) {
    std::error_code ec;
    if (!is_symlink(link)) return false;
    const fs::path stored = fs::read_symlink(link, ec);
    if (ec) return false;
    // Component by component, so "a//b" and "a/b/" equal "a/b".
    auto components = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (!part.empty()) out.push_back(part.string());
        return out;
    };
    return components(stored) == components(fs::path(target));
}

namespace detail {

void reset_rate_limit() {
    std::lock_guard lock(s_last_slow_mutex);
    s_last_slow.reset();
}

std::optional<pid_t> find_detached_server(const std::string& ps_output, const std::vector<std::string>& names) {
    std::istringstream in(ps_output);
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        if (w.size() < 3) continue;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(w[0].c_str(), &end, 10);
        if (errno || *end || pid < INT32_MIN || pid > INT32_MAX) continue;
        const long ppid = std::strtol(w[1].c_str(), &end, 10);
        if (errno || *end) continue;
        if (ppid != 1) continue;
        const std::string& exe = w[2];
        if (exe.size() <= 3 || !exe.ends_with("tmux")) continue;
        const std::vector<std::string> cmd(w.begin() + 2, w.end());
        for (const auto& name : names) {
            const auto nw = words(name);
            if (nw.empty() || nw.size() > cmd.size()) continue;
            for (size_t i = 0; i + nw.size() <= cmd.size(); ++i)
                if (std::equal(nw.begin(), nw.end(), cmd.begin() + static_cast<long>(i))) return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace brek::tmux_socket
