#include "ffi/log_sink.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace brek::ffi {
namespace {

std::mutex s_write_mutex;
std::once_flag s_install_once;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Appends the whole line; a file that cannot be opened or written loses it.
// O_NOFOLLOW and 0600: the folder is private, and a planted link must not
// redirect the core's records anywhere else.
void append_line(const std::string& path, std::string_view line) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.open()) write_all(fd.get(), line);
}

std::string folder() {
    auto dir = paths::runtime_dir();
    return dir ? dir->string() : std::string();
}

std::string process_file(const std::string& dir) { return fmt::format("{}/brek-{}.log", dir, ::getpid()); }
std::string category_file(const std::string& dir, std::string_view category) {
    return fmt::format("{}/brek-{}.log", dir, category);
}

void route(log::Level level, std::string_view target, std::string_view message) {
    if (level < log::Level::Info) return;
    const auto category = log_category(target);
    const std::string line =
        fmt::format("[{}] [{}] {}\n", short_time(), category ? std::string_view(*category) : kDefaultLogLabel, message);
    std::lock_guard lock(s_write_mutex);
    const std::string dir = folder();
    if (dir.empty()) return;
    append_line(process_file(dir), line);
    if (category) append_line(category_file(dir, *category), line);
}

void install() {
    const bool installed = log::install_sink(&route);
    const std::string line =
        installed ? fmt::format("[{}] [{}] logger registered (target routing active)\n", short_time(), kDefaultLogLabel)
                  : fmt::format("[{}] [{}] registering the log sink failed: another sink is registered; writes fall "
                                "back to direct writes\n",
                                short_time(), kDefaultLogLabel);
    std::lock_guard lock(s_write_mutex);
    const std::string dir = folder();
    if (dir.empty()) return;
    append_line(process_file(dir), line);
    append_line(category_file(dir, kDefaultLogLabel), line);
}

}  // namespace

void ensure_log_sink() { std::call_once(s_install_once, install); }

std::optional<std::string> log_category(std::string_view t) {
    if (t == "snapshot" || contains(t, "session_snapshot")) return "snapshot";
    if (t == "sessions" || contains(t, "session_log")) return "sessions";
    if (contains(t, "mesh")) return "mesh";
    if (contains(t, "pty")) return "pty";
    if (contains(t, "tmux")) return "tmux";
    if (t == "mcp" || contains(t, "mcp_handler")) return "mcp";
    if (contains(t, "manager_workspace")) return "mesh";
    if (contains(t, "rune") || contains(t, "research") || contains(t, "embed")) return "embed";
    return std::nullopt;
}

std::string short_time() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    struct tm local {};
    ::localtime_r(&tv.tv_sec, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, tv.tv_usec / 1000);
}

}  // namespace brek::ffi
