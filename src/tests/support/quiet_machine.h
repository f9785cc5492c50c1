#pragma once
// Readings of a machine at rest for the holds of background embedding: no
// voice, plenty of memory and disk, no load, and waits that take no time.
// Tests change the one reading they are about.

#include "embed_migrate/holds.h"

#include <cstdint>
#include <optional>

namespace brek::testing {

inline embed_migrate::detail::Sources quiet_machine(std::optional<double> idle = std::nullopt,
                                                    std::optional<uint64_t> free_memory_mb = 8000) {
    embed_migrate::detail::Sources s;
    s.voice = [] { return embed_migrate::VoiceActivity{}; };
    s.free_memory_mb = [free_memory_mb] { return free_memory_mb; };
    s.free_disk_bytes = [] { return std::optional<uint64_t>(100'000'000'000ull); };
    s.machine = [] { return machine_load::MachineState{}; };
    s.idle_seconds = [idle] { return idle; };
    s.sleep = [](embed_migrate::Duration) {};
    return s;
}

}  // namespace brek::testing
