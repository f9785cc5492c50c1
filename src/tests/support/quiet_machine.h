#pragma once
// A machine at rest for tests of background embedding: plenty of memory and
// disk, no voice, no user input, and waits that take no time; optionally a
// voice stream that is open and speaking, which holds bulk work.

#include "embed_migrate/holds.h"

#include <optional>

namespace brek::testing {

inline void quiet_machine(std::optional<double> idle = std::nullopt, bool voice_speaking = false) {
    embed_migrate::detail::Sources s;
    s.voice = [voice_speaking] {
        embed_migrate::VoiceActivity v;
        if (voice_speaking) v.stt_open = 1, v.utterances = 1;
        return v;
    };
    s.free_memory_mb = [] { return std::optional<uint64_t>(8000); };
    s.free_disk_bytes = [] { return std::optional<uint64_t>(100'000'000'000ull); };
    s.machine = [] { return machine_load::MachineState{}; };
    s.idle_seconds = [idle] { return idle; };
    s.sleep = [](embed_migrate::Duration) {};
    embed_migrate::detail::set_sources(s);
}

}  // namespace brek::testing
