#include "parent_guard.h"

#include "base/fd.h"
#include "digest.h"
#include "base/paths.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brek::parent_guard {

namespace fs = std::filesystem;


GuardPair::GuardPair(GuardPair&& other) noexcept : m_parent(other.m_parent), m_guard(other.m_guard) {
    other.m_parent = other.m_guard = -1;
}

GuardPair& GuardPair::operator=(GuardPair&& other) noexcept {
    if (this != &other) {
        close();
        m_parent = other.m_parent;
        m_guard = other.m_guard;
        other.m_parent = other.m_guard = -1;
    }
    return *this;
}

GuardPair::~GuardPair() { close(); }

void GuardPair::close() {
    if (m_parent >= 0) ::close(m_parent);
    if (m_guard >= 0) ::close(m_guard);
    m_parent = m_guard = -1;
}

namespace {

std::atomic<uint64_t> NEXT{0};

// Reads at most kMaxExecutableBytes + 1 bytes from an open descriptor.
Result<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    while (out.size() <= kMaxExecutableBytes) {
        const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, kMaxExecutableBytes + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(system_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Result<void> verify_pinned(const fs::path& target, const std::string& expected) {
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(system_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0500 || st.st_uid != ::geteuid() ||
        static_cast<uint64_t>(st.st_size) != expected.size())
        return fail("refusing altered guard runtime file or permissions");
    auto bytes = BREK_TRY(read_all(fd.get()));
    if (bytes != expected) return fail("guard runtime hash/content mismatch");
    return {};
}

// "Would block" or "interrupted" means the service still holds its end.
bool service_present(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

Result<fs::path> pin_executable(const fs::path& state_dir, const fs::path& source) {
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.get() < 0) return fail("open guard executable: " + system_text(errno));
    struct stat before {};
    if (::fstat(src.get(), &before) != 0) return fail(system_text(errno));
    const uid_t me = ::geteuid();
    if (!S_ISREG(before.st_mode) || before.st_size < 1 || static_cast<uint64_t>(before.st_size) > kMaxExecutableBytes ||
        (before.st_uid != 0 && before.st_uid != me) || (before.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (before.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return fail("guard source must be an owned/root-owned executable regular file within the size limit");
    auto bytes = BREK_TRY(read_all(src.get()));
    struct stat after {};
    if (::fstat(src.get(), &after) != 0 || after.st_size != before.st_size ||
        bytes.size() != static_cast<uint64_t>(before.st_size) || !same_time(after.st_mtim, before.st_mtim) ||
        !same_time(after.st_ctim, before.st_ctim))
        return fail("guard source changed while reading");

    const fs::path runtime = state_dir / "guard-runtime";
    if (auto made = paths::private_directory(runtime); !made)
        return fail(runtime.string() + ": " + made.error().message);
    const fs::path target = runtime / ("brekd-" + digest::sha256_hex(bytes));
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        BREK_TRY_VOID(verify_pinned(target, bytes));
        return target;
    }

    const fs::path stage =
        runtime / (".stage-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT.fetch_add(1)));
    // Every failure names the file it happened to: on a full volume the
    // system's text alone does not say where the space was wanted.
    const auto failed = [](const fs::path& file) { return fail(file.string() + ": " + system_text(errno)); };
    UniqueFd out(::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return failed(stage);
    auto staged = [&]() -> Result<void> {
        if (!write_all(out.get(), bytes)) return failed(stage);
        if (::fchmod(out.get(), 0500) != 0) return failed(stage);
        if (::fsync(out.get()) != 0) return failed(stage);
        if (::link(stage.c_str(), target.c_str()) != 0 && errno != EEXIST) return failed(target);
        UniqueFd dir(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return failed(runtime);
        if (::fsync(dir.get()) != 0) return failed(runtime);
        return verify_pinned(target, bytes);
    }();
    out.reset();
    const bool removed = ::unlink(stage.c_str()) == 0;
    const int remove_err = errno;
    if (!staged) return std::unexpected(staged.error());
    if (!removed) return fail(stage.string() + ": " + system_text(remove_err));
    return target;
}

Result<Wrapped> wrap(const std::optional<fs::path>& guard_executable, process::Command command) {
    if (!guard_executable) return Wrapped{std::move(command), std::nullopt};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(system_text(errno));
    GuardPair pair(fds[0], fds[1]);
    process::Command wrapped(guard_executable->string());
    wrapped.arg("__parent_guard").arg(std::to_string(pair.guard_end())).arg("--").arg(command.program);
    wrapped.add_args(command.args);
    wrapped.cwd = command.cwd;
    wrapped.env_set = command.env_set;
    wrapped.env_remove = command.env_remove;
    wrapped.env_clear = command.env_clear;
    // Both ends stay close-on-exec here; only the guard's child clears the flag
    // on its own end, between fork and exec, so no other child of the service
    // (started concurrently on another thread) can ever hold either end.
    wrapped.inherit_fd(pair.guard_end());
    return Wrapped{std::move(wrapped), std::move(pair)};
}

Result<int> run(int fd, const std::vector<std::string>& argv) {
    if (fd < 3 || argv.empty() || ::getpgrp() != ::getpid()) return fail("invalid parent guard invocation");
    UniqueFd sock(fd);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail(system_text(errno));
    const int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0) return fail(system_text(errno));
    if (!service_present(fd)) return fail("service exited before child dispatch");

    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, store[0].c_str(), nullptr, nullptr, args.data(), environ);
    if (rc != 0) return fail(system_text(rc));

    for (;;) {
        if (!service_present(fd)) {
            ::kill(-::getpgrp(), SIGKILL);
            return fail("service exited");
        }
        int status = 0;
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r < 0) {
            ::kill(-::getpgrp(), SIGKILL);
            return fail("child status unavailable");
        }
        if (r == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return 129;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

int guard_main(const std::vector<std::string>& args) {
    auto report = [](const std::string& text) {
        std::fprintf(stderr, "brekd: %s\n", text.c_str());
        return 1;
    };
    if (args.size() < 2) return report("invalid guard arguments");
    int fd = 0;
    const std::string& d = args[1];
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), fd);
    if (d.empty() || ec != std::errc() || ptr != d.data() + d.size()) return report("invalid guard descriptor");
    if (args.size() < 3 || args[2] != "--") return report("invalid guard arguments");
    auto result = run(fd, std::vector<std::string>(args.begin() + 3, args.end()));
    if (!result) return report(result.error().message);
    return *result;
}

}  // namespace brek::parent_guard
