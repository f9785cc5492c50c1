#pragma once
// When background embedding must wait: while the user talks to an agent,
// types, or the machine is short of memory or disk. A hold is a short reason
// text; none means the work may go on. `pace` and `pace_bulk` wait while the
// matching test holds, then sleep in proportion to the last batch.

#include "machine_load/machine_load.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::embed_migrate {

struct VoiceActivity {
    std::optional<double> idle_seconds;
    uint64_t stt_open = 0;
    uint64_t utterances = 0;
    bool active = false;
};

using Duration = std::chrono::steady_clock::duration;

std::optional<std::string> hold();
std::optional<std::string> bulk_hold();
VoiceActivity voice_now();
// The machine's state as the holds read it (tests replace the reading).
machine_load::MachineState machine_state();
void pace(Duration last_batch);
void pace_bulk(Duration last_batch);

// Seconds since the user's last keyboard or pointer input in the graphical
// session (the X screensaver extension, else logind's idle hint); nothing
// when there is no graphical session, which never counts as in use.
std::optional<double> user_idle_seconds();

namespace detail {
// The readings the holds are made of; tests replace them.
struct Sources {
    std::function<VoiceActivity()> voice = voice_now;
    std::function<std::optional<uint64_t>()> free_memory_mb = machine_load::free_memory_mb;
    std::function<std::optional<uint64_t>()> free_disk_bytes = machine_load::free_disk_bytes;
    std::function<machine_load::MachineState()> machine = machine_load::MachineState::now;
    std::function<std::optional<double>()> idle_seconds = user_idle_seconds;
    std::function<int()> local_hour;                             // 0..23; the local clock when unset
    std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when unset
    std::function<void(Duration)> sleep;                         // this_thread::sleep_for when unset
};
void set_sources(Sources sources);
// Forgets the cached answers and the voice state, and restores the real sources.
void reset();
}  // namespace detail

}  // namespace brek::embed_migrate
