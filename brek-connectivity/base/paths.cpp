#include "paths.h"

#include "fd.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace fs = std::filesystem;

namespace brek::paths {
namespace {

std::string errno_text(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

fs::path home() {
    const char* env = std::getenv("HOME");
    if (env && env[0] == '/' && text::is_valid_utf8(env)) return fs::path(env);
    return fs::path("/tmp");
}

Result<void> ensure_private_dir(const fs::path& dir, unsigned mode) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // Parents get the usual mode; only the folder itself is made private.
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text("cannot create", dir));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_text("cannot examine", dir));
    if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + dir.string());
    if (st.st_uid != ::getuid()) return fail("folder " + dir.string() + " belongs to another user");
    if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) return fail(errno_text("cannot chmod", dir));
    return {};
}

Result<void> create_folders(const fs::path& dir, unsigned mode) {
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || part == built.root_path()) continue;
        if (::mkdir(built.c_str(), mode) == 0 || errno == EEXIST) continue;
        return fail(errno_text("cannot create", built));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_text("cannot examine", dir));
    if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + dir.string());
    return {};
}

Result<fs::path> app_support_dir() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/' && text::is_valid_utf8(xdg))
        base = fs::path(xdg);
    else
        base = home() / ".local" / "share";
    fs::path dir = base / "BrekTerminal";
    // Never through a link: making its target 0700 and keeping the messages
    // there would be someone else's choice.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail("data folder " + dir.string() + " is a link; refusing it");
    // 0700: sessions.db holds every agent's messages.
    BREK_TRY_VOID(ensure_private_dir(dir, 0700));
    return dir;
}

fs::path brek_home() { return home() / ".brek"; }

fs::path temp_dir() {
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/' && text::is_valid_utf8(env)) return fs::path(env);
    return fs::path("/tmp");
}

namespace {

Result<void> owned_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail("run-time folder " + dir.string() + " is a link; refusing it");
    return ensure_private_dir(dir, 0700);
}

}  // namespace

Result<fs::path> runtime_dir() {
    const fs::path dir = temp_dir() / ("brek-" + std::to_string(::getuid()));
    auto usual = owned_private_dir(dir);
    if (usual) return dir;
    // Anyone may take that name in a shared /tmp first. Rather than run with
    // no logs or locks at all, move to a place no one else can reach: the
    // session's own run-time folder, or failing that one under our home.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const fs::path fallback = xdg && xdg[0] == '/' && text::is_valid_utf8(xdg)
                                  ? fs::path(xdg) / "brek"
                                  : home() / ".brek" / "run";
    BREK_TRY_VOID(owned_private_dir(fallback));
    static std::atomic<bool> s_said{false};
    if (!s_said.exchange(true))
        std::fprintf(stderr, "brek: %s; using %s instead\n", usual.error().message.c_str(), fallback.c_str());
    return fallback;
}

Result<void> private_directory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(system_text(errno));
        // Parents as well as the folder itself get 0700: nothing on the way is left open.
        fs::path built;
        for (const auto& part : path) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
        }
        if (::lstat(path.c_str(), &st) != 0) return fail(system_text(errno));
    }
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return fail("service state requires a private, owned directory (not a symlink)");
    return {};
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    std::random_device rd;
    const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.open()) return fail(errno_text("cannot create", tmp));
    if (!write_all(fd.get(), bytes)) {
        auto err = errno_text("cannot write", tmp);
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(err);
    }
    ::fchmod(fd.get(), mode);
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        auto err = errno_text("cannot flush", tmp);
        ::unlink(tmp.c_str());
        return fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = errno_text("cannot move into place", path);
        ::unlink(tmp.c_str());
        return fail(err);
    }
    // The rename lives in the folder: flush it too, or a crash can bring the old file back.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.open()) ::fsync(dir.get());
    return {};
}

std::expected<std::string, int> read_file(const fs::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.open()) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace brek::paths
