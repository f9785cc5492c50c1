#pragma once
// This machine's load as background work needs it: free memory, free disk
// of the home folder's volume, load average and memory pressure, read from
// /proc and statvfs. Every reading is optional: one that cannot be had holds
// nothing back.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brek::machine_load {

enum class Pressure { Normal, Warning, Critical };

struct MachineState {
    std::optional<uint64_t> free_disk_bytes;
    std::optional<double> load_1m;
    std::optional<uint32_t> memory_level;  // percent of memory available
    uint32_t cores = 8;
    Pressure pressure = Pressure::Normal;

    static MachineState now();
};

// True when the load average exceeds the processor count or memory pressure
// is above normal; the answer is reused for 2 s.
bool busy();

// MemAvailable in MB.
std::optional<uint64_t> free_memory_mb();
// Bytes available to this user on the volume of HOME ("/" without HOME).
std::optional<uint64_t> free_disk_bytes();

// The parsers behind the readings (their inputs are the kernel's files).
std::optional<uint64_t> meminfo_kb(std::string_view meminfo, std::string_view key);
// From /proc/pressure/memory: critical when tasks were fully stalled at
// least 10% of the last 10 s, warning when some were stalled 20% of it.
Pressure pressure_from_psi(std::string_view psi);

}  // namespace brek::machine_load
