#include "machine_load/machine_load.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/text.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace brek::machine_load {
namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<double> avg10(std::string_view psi, std::string_view line_kind) {
    for (const auto line : text::lines(psi)) {
        if (!line.starts_with(line_kind)) continue;
        const auto at = line.find("avg10=");
        if (at == std::string_view::npos) return std::nullopt;
        return std::strtod(std::string(line.substr(at + 6)).c_str(), nullptr);
    }
    return std::nullopt;
}

}  // namespace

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
    if (auto some = avg10(psi, "some "); some && *some >= 20.0) return Pressure::Warning;
    return Pressure::Normal;
}

std::optional<uint64_t> free_memory_mb() {
    const auto text = read_file("/proc/meminfo");
    if (!text) return std::nullopt;
    const auto kb = meminfo_kb(*text, "MemAvailable");
    if (!kb) return std::nullopt;
    return *kb / 1024;
}

std::optional<uint64_t> free_disk_bytes() {
    const char* home = std::getenv("HOME");
    struct statvfs st {};
    if (::statvfs(home && *home ? home : "/", &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

MachineState MachineState::now() {
    MachineState s;
    s.free_disk_bytes = machine_load::free_disk_bytes();
    double load[1];
    if (::getloadavg(load, 1) == 1) s.load_1m = load[0];
    if (const auto text = read_file("/proc/meminfo")) {
        const auto total = meminfo_kb(*text, "MemTotal");
        const auto avail = meminfo_kb(*text, "MemAvailable");
        if (total && avail && *total > 0) s.memory_level = static_cast<uint32_t>(*avail * 100 / *total);
    }
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores > 0) s.cores = static_cast<uint32_t>(cores);
    if (const auto psi = read_file("/proc/pressure/memory")) s.pressure = pressure_from_psi(*psi);
    return s;
}

bool busy() {
    static std::mutex mutex;
    static std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> cached;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    if (cached && now - cached->first < std::chrono::seconds(2)) return cached->second;
    const auto s = MachineState::now();
    const bool answer = (s.load_1m && *s.load_1m > double(s.cores)) || s.pressure != Pressure::Normal;
    cached = std::pair{now, answer};
    return answer;
}

}  // namespace brek::machine_load
