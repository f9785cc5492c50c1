#pragma once
// This machine's load as background work needs it: memory pressure, swap,
// free memory, free disk of the home folder's volume, the load average and
// the processors this process may use. Every reading is optional: one that
// cannot be had holds nothing back.
//
// Memory pressure on Linux comes from the kernel's pressure stall figures
// (/proc/pressure/memory) together with MemAvailable's share of MemTotal:
//   critical: tasks fully stalled ("full avg10") at least 10% of the last
//             10 s, or under 5% of memory available;
//   warning:  some tasks stalled ("some avg10") at least 10%, or under 10%
//             of memory available;
// each part that cannot be read is left out (no PSI file: MemAvailable alone).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brek::machine_load {

enum class Pressure { Normal, Warning, Critical };
// "normal", "warning", "critical".
std::string_view to_string(Pressure p);

struct MachineState {
    std::optional<uint64_t> free_disk_bytes;
    std::optional<double> load_1m;
    std::optional<int32_t> memory_level;  // percent of memory available
    double cores = 8.0;                   // logical processors this process may use
    Pressure pressure = Pressure::Normal;

    // Read in the order pressure, memory level, free disk, load, processors.
    static MachineState now();
};

// (used bytes, total bytes) of swap; nothing when meminfo lacks the Swap lines.
std::optional<std::pair<uint64_t, uint64_t>> swap_usage();
Pressure memory_pressure();
// The one-minute load average.
std::optional<double> load_average();
// Logical processors in this process's affinity mask.
std::optional<double> processors();
// The one-minute load above 1.5 per processor (12.0 when the count is unknown).
bool cpu_overloaded();
// Whole MiB of memory available: (MemTotal in MiB) × percent available / 100.
std::optional<uint64_t> free_memory_mb();
// Bytes available to this user on the volume of HOME ("/" without HOME).
std::optional<uint64_t> free_disk_bytes();

// The CPU is overloaded or memory pressure is above normal; the answer is
// reused for 2 s, so however many workers ask, the kernel is read once.
bool busy();
// The batch a worker may take: n when the machine is not busy, else a tenth of it (at least 1).
uint64_t batch_limit(uint64_t n);
// Moves the calling thread into the background band (nice 10 and the idle
// I/O class); the result of setpriority.
int lower_current_thread();

// The parsers behind the readings (their inputs are the kernel's files).
std::optional<uint64_t> meminfo_kb(std::string_view meminfo, std::string_view key);
// From /proc/pressure/memory alone: critical at full avg10 ≥ 10, warning at some avg10 ≥ 10.
Pressure pressure_from_psi(std::string_view psi);
// The whole rule: PSI when there is one, and MemAvailable's share of MemTotal.
Pressure pressure_from(const std::optional<std::string>& psi, const std::optional<std::string>& meminfo);

namespace detail {
// Where the readings come from; tests point them at crafted files.
struct Sources {
    std::string meminfo = "/proc/meminfo";
    std::string psi = "/proc/pressure/memory";
    std::function<std::optional<double>()> load;        // getloadavg when empty
    std::function<std::optional<double>()> processors;  // sched_getaffinity when empty
};
void set_sources(Sources sources);
// Default sources and an empty busy cache.
void reset();
}  // namespace detail

}  // namespace brek::machine_load
