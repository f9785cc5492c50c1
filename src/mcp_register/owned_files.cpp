#include "mcp_register/owned_files.h"

#include "digest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace brek::mcp_register {

namespace fs = std::filesystem;

namespace {

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),
                        st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec};
}

std::unexpected<Error> errno_fail(int err) {
    return fail(system_text(err));
}

void flush_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.open()) ::fsync(dir.get());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Result<std::optional<OwnedFile>> read_owned(const fs::path& path) {
    // No link is followed and a pipe never blocks us: a FIFO opened
    // non-blocking is refused at the status check below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.open()) {
        if (errno == ENOENT) return std::optional<OwnedFile>();
        return fail("cannot open " + path.string() + ": " + system_text(errno));
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return errno_fail(errno);
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid() || static_cast<uint64_t>(before.st_size) > kOwnedLimit)
        return fail("configuration must be an owned regular file within the size limit");
    std::string bytes;
    bytes.reserve(static_cast<size_t>(before.st_size));
    char buffer[65536];
    for (;;) {
        const size_t want = std::min<uint64_t>(sizeof buffer, kOwnedLimit + 1 - bytes.size());
        if (want == 0) break;
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_fail(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    if (bytes.size() > kOwnedLimit) return fail("configuration exceeds size limit");
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return errno_fail(errno);
    if (!(identity_of(before) == identity_of(after))) return fail("configuration changed while reading");
    return std::optional<OwnedFile>(OwnedFile{std::move(bytes), identity_of(before)});
}

Result<UniqueFd> lock(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.open()) return fail("registration lock: " + system_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_fail(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail("unsafe registration lock");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (std::chrono::steady_clock::now() >= deadline) return fail("registration lock deadline exceeded");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<void> owned_dir(const fs::path& path, bool strict) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_fail(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (strict && (st.st_mode & 077) != 0))
        return fail("unsafe directory " + path.string());
    return {};
}

fs::path temp_name(const fs::path& folder, std::string_view prefix) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long nanos =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    char tail[32];
    std::snprintf(tail, sizeof tail, "%d-%09lld", static_cast<int>(::getpid()), nanos);
    return folder / (std::string(prefix) + tail);
}

Result<void> commit(const fs::path& temp, std::string_view bytes, const std::optional<OwnedFile>& before,
                    const fs::path& target, const fs::path& parent, unsigned max_mode) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.open()) return errno_fail(errno);
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return errno_fail(errno);
    struct stat st {};
    if (before && ::stat(target.c_str(), &st) == 0) ::fchmod(fd.get(), st.st_mode & 0777 & max_mode);
    fd.reset();
    auto now = BREK_TRY(read_owned(target));
    const bool same = (!now && !before) || (now && before && now->identity == before->identity);
    if (!same) return fail("configuration changed before commit; preserved newer contents");
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno_fail(errno);
    flush_folder(parent);
    return {};
}

Result<fs::path> install_client(const fs::path& home, std::string_view source) {
    constexpr std::string_view kFirstLine = "#!/usr/bin/env python3\n";
    if (source.size() < kFirstLine.size() || source.size() > 131072 || !source.starts_with(kFirstLine))
        return fail("invalid communication client source");
    const std::string digest = digest::sha256_hex(source);

    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0) return errno_fail(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return fail("unsafe account home for communication client");

    const fs::path base = home / ".brek-connectivity-client";
    if (::lstat(base.c_str(), &st) != 0 && ::mkdir(base.c_str(), 0700) != 0) return errno_fail(errno);
    if (!owned_dir(base, true)) return fail("unsafe communication client directory");

    auto held = lock(base / "install.lock");
    if (!held) return fail(replace_all(held.error().message, "registration", "client install"));

    const fs::path current = base / "current";
    std::optional<std::string> current_target;
    if (::lstat(current.c_str(), &st) == 0) {
        char buffer[4096];
        const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n < 0) return fail("refusing unrelated communication launcher");
        current_target = std::string(buffer, static_cast<size_t>(n));
        if (!is_digest(*current_target)) return fail("refusing unrelated communication launcher");
    }

    const fs::path version = base / digest;
    if (::lstat(version.c_str(), &st) != 0 && ::mkdir(version.c_str(), 0700) != 0) return errno_fail(errno);
    if (!owned_dir(version, true)) return fail("unsafe communication client version");

    const fs::path launcher = version / "brek-communication";
    if (::lstat(launcher.c_str(), &st) != 0) {
        const fs::path temp = temp_name(version, ".client-");
        Result<void> written = [&]() -> Result<void> {
            UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
            if (!fd.open()) return errno_fail(errno);
            if (!write_all(fd.get(), source) || ::fsync(fd.get()) != 0) return errno_fail(errno);
            fd.reset();
            // A hard link never replaces a launcher that appeared meanwhile.
            if (::link(temp.c_str(), launcher.c_str()) != 0) return errno_fail(errno);
            return {};
        }();
        ::unlink(temp.c_str());
        BREK_TRY_VOID(written);
    } else {
        auto stored = BREK_TRY(read_owned(launcher));
        if (!stored || stored->bytes != source) return fail("communication version content mismatch");
    }

    if (current_target != digest) {
        const fs::path temp = temp_name(base, ".current-");
        Result<void> swapped = [&]() -> Result<void> {
            if (::symlink(digest.c_str(), temp.c_str()) != 0) return errno_fail(errno);
            if (::rename(temp.c_str(), current.c_str()) != 0) return errno_fail(errno);
            return {};
        }();
        ::unlink(temp.c_str());
        BREK_TRY_VOID(swapped);
        flush_folder(base);
    }
    return base / "current" / "brek-communication";
}

}  // namespace brek::mcp_register
