#pragma once
// A machine at rest for tests of background embedding: plenty of memory and
// disk, no voice, no load, no user input, and waits that take no time. Tests
// change the one reading they are about.

#include "embed_migrate/holds.h"

#include <cstdint>
#include <optional>

namespace brek::testing {

// The readings, for a test that changes one of them before installing them.
inline embed_migrate::detail::Sources quiet_sources(std::optional<double> idle = std::nullopt,
                                                    std::optional<uint64_t> free_memory_mb = 8000,
                                                    bool voice_speaking = false) {
    embed_migrate::detail::Sources s;
    s.voice = [voice_speaking] {
        embed_migrate::VoiceActivity v;
        if (voice_speaking) v.stt_open = 1, v.utterances = 1;
        return v;
    };
    s.free_memory_mb = [free_memory_mb] { return free_memory_mb; };
    s.free_disk_bytes = [] { return std::optional<uint64_t>(100'000'000'000ull); };
    s.machine = [] { return machine_load::MachineState{}; };
    s.idle_seconds = [idle] { return idle; };
    s.sleep = [](embed_migrate::Duration) {};
    return s;
}

// Installs the readings of a machine at rest; optionally a voice stream that
// is open and speaking, which holds bulk work.
inline void quiet_machine(std::optional<double> idle = std::nullopt, bool voice_speaking = false) {
    embed_migrate::detail::set_sources(quiet_sources(idle, 8000, voice_speaking));
}

}  // namespace brek::testing
