#pragma once
// A machine at rest for background embedding: nothing holds it back, and its
// pauses take no time.

#include "embed_migrate/holds.h"

namespace brek::testing {

inline void quiet_holds() {
    embed_migrate::detail::Sources s;
    s.voice = [] { return embed_migrate::VoiceActivity{}; };
    s.free_memory_mb = [] { return std::optional<uint64_t>(8000); };
    s.free_disk_bytes = [] { return std::optional<uint64_t>(100'000'000'000ull); };
    s.machine = [] { return machine_load::MachineState{}; };
    s.idle_seconds = [] { return std::optional<double>(); };
    s.sleep = [](embed_migrate::Duration) {};
    embed_migrate::detail::set_sources(s);
}

}  // namespace brek::testing
