#include "voice_log/voice_log.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace brek::voice_log {
namespace {

constexpr const char* kTarget = "brek_core::voice_log";
using Clock = std::chrono::steady_clock;

std::mutex g_final_mutex;
std::optional<Clock::time_point> g_last_final;

std::string format(std::string_view pattern, Zone zone, time_t when) {
    if (pattern.find('\0') != std::string_view::npos) return {};
    std::tm tm{};
    if ((zone == Zone::Local ? ::localtime_r(&when, &tm) : ::gmtime_r(&when, &tm)) == nullptr) return {};
    char buf[64];
    const std::string p(pattern);
    const size_t n = std::strftime(buf, sizeof buf, p.c_str(), &tm);
    return text::utf8_lossy(std::string_view(buf, n));
}

}  // namespace

std::filesystem::path log_dir() {
    if (auto dir = paths::app_support_dir()) return *dir / "voice-log";
    // No usable data folder (no HOME, or a link in its place): the private
    // run-time folder keeps the log away from other users all the same.
    if (auto run = paths::runtime_dir()) return *run / "voice-log";
    return paths::temp_dir() / "voice-log";
}

std::string strftime(std::string_view pattern, Zone zone) {
    return format(pattern, zone, ::time(nullptr));
}

void append(std::string_view kind, std::string_view json_text) {
    auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    nlohmann::json row = nlohmann::json::object();
    if (!parsed.is_discarded() && parsed.is_object())
        row = std::move(parsed);
    else
        row["raw"] = std::string(json_text);

    // One instant for the line's time and its file's day.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char ms[24];
    std::snprintf(ms, sizeof ms, ".%03ld", now.tv_nsec / 1'000'000);
    row["kind"] = std::string(kind);
    row["at"] = format("%Y-%m-%dT%H:%M:%S", Zone::Utc, now.tv_sec) + ms + "Z";
    if (kind == "final") {
        std::lock_guard lock(g_final_mutex);
        const auto t = Clock::now();
        if (g_last_final)
            row["gap_prev_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(t - *g_last_final).count();
        else
            row.erase("gap_prev_ms");
        g_last_final = t;
    }

    std::string line;
    try {
        line = row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& e) {
        log::warn(kTarget, "voice-log: could not encode a {} row: {}", kind, e.what());
        return;
    }
    const auto dir = log_dir();
    if (auto made = paths::create_folders(dir, 0700); !made) {
        log::warn(kTarget, "voice-log: cannot make {}: {}", dir.string(), made.error().message);
        return;
    }
    const auto file = dir / (format("%Y-%m-%d", Zone::Local, now.tv_sec) + ".jsonl");
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.open()) {
        log::warn(kTarget, "voice-log: cannot open {}: {}", file.string(), std::strerror(errno));
        return;
    }
    // One write per line: appends from many threads land whole, never interleaved.
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size()))
        log::warn(kTarget, "voice-log: write failed: {}", n < 0 ? std::strerror(errno) : "short write");
}

namespace detail {
void reset() {
    std::lock_guard lock(g_final_mutex);
    g_last_final.reset();
}
}  // namespace detail

}  // namespace brek::voice_log
