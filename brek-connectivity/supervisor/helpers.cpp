#include "supervisor/helpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;

std::string system_text(int err) { return std::strerror(err); }

std::expected<std::string, int> read_file(const fs::path& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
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

Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
    static std::atomic<uint64_t> counter{0};
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("missing parent directory");
    const fs::path name = path.filename();
    if (name.empty()) return fail("missing file name");
    const fs::path temp = parent / ("." + name.string() + "." + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_text(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(system_text(err));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
    ::close(fd);
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::string quote_argv(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back('\'');
        for (char c : argv[i]) {
            if (c == '\'')
                out += "'\\''";
            else
                out.push_back(c);
        }
        out.push_back('\'');
    }
    return out;
}

}  // namespace brek::supervisor
