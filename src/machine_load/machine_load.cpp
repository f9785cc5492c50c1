#include "machine_load/machine_load.h"

#include "base/paths.h"
#include "base/text.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace brek::machine_load {
namespace {

std::mutex g_sources_mutex;
detail::Sources g_sources;

detail::Sources sources() {
    std::lock_guard lock(g_sources_mutex);
    return g_sources;
}

std::optional<std::string> read_text(const std::string& path) {
    // The kernel's files are a few kilobytes; the limit guards a crafted one.
    auto text = paths::read_file(path, 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<double> avg10(std::string_view psi, std::string_view line_kind) {
    for (const auto line : text::lines(psi)) {
        if (!line.starts_with(line_kind)) continue;
        const auto at = line.find("avg10=");
        if (at == std::string_view::npos) return std::nullopt;
        auto rest = line.substr(at + 6);
        double v = 0;
        const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (ec != std::errc()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<int32_t> level_of(const std::string& meminfo) {
    const auto total = meminfo_kb(meminfo, "MemTotal");
    const auto avail = meminfo_kb(meminfo, "MemAvailable");
    if (!total || !avail || *total == 0) return std::nullopt;
    return static_cast<int32_t>(std::min<uint64_t>(*avail * 100 / *total, 100));
}

struct Cached {
    bool answer = false;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_busy_mutex;
std::optional<Cached> g_busy;

}  // namespace

std::string_view to_string(Pressure p) {
    switch (p) {
        case Pressure::Warning: return "warning";
        case Pressure::Critical: return "critical";
        case Pressure::Normal: break;
    }
    return "normal";
}

std::optional<uint64_t> meminfo_kb(std::string_view meminfo, std::string_view key) {
    for (const auto line : text::lines(meminfo)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        auto rest = line.substr(key.size() + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        uint64_t v = 0;
        const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (ec != std::errc()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

Pressure pressure_from_psi(std::string_view psi) {
    if (auto full = avg10(psi, "full "); full && *full >= 10.0) return Pressure::Critical;
    if (auto some = avg10(psi, "some "); some && *some >= 10.0) return Pressure::Warning;
    return Pressure::Normal;
}

Pressure pressure_from(const std::optional<std::string>& psi, const std::optional<std::string>& meminfo) {
    Pressure p = psi ? pressure_from_psi(*psi) : Pressure::Normal;
    if (meminfo) {
        if (const auto level = level_of(*meminfo)) {
            if (*level < 5) p = Pressure::Critical;
            else if (*level < 10 && p == Pressure::Normal) p = Pressure::Warning;
        }
    }
    return p;
}

Pressure memory_pressure() {
    const auto s = sources();
    return pressure_from(read_text(s.psi), read_text(s.meminfo));
}

std::optional<std::pair<uint64_t, uint64_t>> swap_usage() {
    const auto text = read_text(sources().meminfo);
    if (!text) return std::nullopt;
    const auto total = meminfo_kb(*text, "SwapTotal");
    const auto free = meminfo_kb(*text, "SwapFree");
    if (!total || !free) return std::nullopt;
    const uint64_t used = *total > *free ? *total - *free : 0;
    return std::pair{used * 1024, *total * 1024};
}

std::optional<double> load_average() {
    if (auto f = sources().load) return f();
    double load[1];
    if (::getloadavg(load, 1) < 1) return std::nullopt;
    return load[0];
}

std::optional<double> processors() {
    if (auto f = sources().processors) return f();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<double>(n);
}

bool cpu_overloaded() {
    const auto load = load_average();
    if (!load) return false;
    const auto n = processors();
    const double limit = n ? 1.5 * *n : 12.0;
    return *load > limit;
}

std::optional<uint64_t> free_memory_mb() {
    const auto text = read_text(sources().meminfo);
    if (!text) return std::nullopt;
    const auto level = level_of(*text);
    const auto total_kb = meminfo_kb(*text, "MemTotal");
    if (!level || !total_kb || *level < 0) return std::nullopt;
    const uint64_t total_bytes = *total_kb * 1024;
    return (total_bytes >> 20) * static_cast<uint64_t>(*level) / 100;
}

std::optional<uint64_t> free_disk_bytes() {
    const char* home = std::getenv("HOME");
    std::string path = (home && text::is_valid_utf8(home)) ? home : "/";
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

MachineState MachineState::now() {
    const auto src = sources();
    MachineState s;
    const auto meminfo = read_text(src.meminfo);
    s.pressure = pressure_from(read_text(src.psi), meminfo);
    if (meminfo) s.memory_level = level_of(*meminfo);
    s.free_disk_bytes = machine_load::free_disk_bytes();
    s.load_1m = load_average();
    s.cores = processors().value_or(8.0);
    return s;
}

bool busy() {
    std::lock_guard lock(g_busy_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (g_busy && std::chrono::duration_cast<std::chrono::seconds>(now - g_busy->at).count() <= 1)
        return g_busy->answer;
    const bool answer = cpu_overloaded() || memory_pressure() != Pressure::Normal;
    g_busy = Cached{answer, now};
    return answer;
}

uint64_t batch_limit(uint64_t n) {
    if (n == 0 || !busy()) return n;
    return std::max<uint64_t>(n / 10, 1);
}

int lower_current_thread() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    const int result = ::setpriority(PRIO_PROCESS, tid, 10);
    // The idle I/O class is the second half of the band; its failure only costs responsiveness.
    constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
    return result;
}

namespace detail {
void set_sources(Sources s) {
    {
        std::lock_guard lock(g_sources_mutex);
        g_sources = std::move(s);
    }
    std::lock_guard lock(g_busy_mutex);
    g_busy.reset();
}
void reset() { set_sources(Sources{}); }
}  // namespace detail

}  // namespace brek::machine_load
