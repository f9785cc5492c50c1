#pragma once
// The transcript sweep: three threads that keep the central stream's turns and
// events current with every session's own transcript, reading only what was
// appended since the last visit (here from the file, on other machines in
// slices over ssh), with usage figures, turn ends, file changes and failures.

#include "session_log/record.h"
#include "tmux/machine.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::transcript_ingest {

// The most fetched from another machine in one visit.
inline constexpr size_t kRemoteSlice = 8388608;

// Services of the layers above, as slots; the mesh fills the focus list when it starts.
struct Services {
    // (tmux name, machine id) pairs whose transcript somebody is reading now.
    std::function<std::vector<std::pair<std::string, std::string>>()> focused_sessions;
    // The ssh target of another machine id, or nothing.
    std::function<std::optional<tmux::RemoteMachine>(std::string_view machine_id)> resolve_machine;
    // What runs when an agent's turn ended (tmux name, machine id, the turn's text).
    std::function<void(const std::string&, const std::string&, const std::string&)> notify_turn_complete;
};
Services default_services();
void set_services(Services services);
Services services();

struct NewLines {
    std::string text;     // whole lines only, each ending in "\n"
    uint64_t consumed = 0;  // bytes of the file they took
    std::string tail;       // the last bytes taken, as they are in the file (at most 64)
};
// Whether the file still holds `tail` just before `offset`: a file rewritten
// under a read position (same inode, different bytes) fails this.
bool still_ends_with(const std::filesystem::path& path, uint64_t offset, std::string_view tail);
// What follows `offset` up to and including the last line feed. A line that is
// not valid UTF-8 is kept with its bad bytes replaced, so one broken line never
// holds back the rest of the file.
std::optional<NewLines> read_new_lines(const std::filesystem::path& path, uint64_t offset);

// The JSON lines of a batch: split at "\n", one "\r" dropped, trimmed; empty
// lines and lines that are not JSON are left out.
std::vector<nlohmann::json> parse_lines(std::string_view text);

void sweep_one(const session_log::TmuxSessionRecord& row);
void fire_turn_end(const std::string& tmux_name, const std::string& machine_id, const std::string& text);
void start_sweep();
// One pass of each thread, for callers that drive the sweep themselves.
void sweep_pass(bool full);
void hot_pass(bool remote);

// Every stored turn gets its embedding, a batch per call.
void embed_pending_turns();

namespace detail {
// Forgets read positions, reachability and embedding marks (a fresh process).
void reset_sweep();
void reset_embedding();
// Makes every cached reachability answer stale, as if its minute had passed.
void expire_reachability();
uint64_t embed_tick();
}  // namespace detail

}  // namespace brek::transcript_ingest
