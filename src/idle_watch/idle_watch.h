#pragma once
// The idle watch: for every agent session that was just given a prompt, a
// note that a reply is awaited. Nothing reacts to a session going idle yet,
// so no notice ever goes out; the statistics say as much.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brek::idle_watch {

struct Entry {
    std::string machine;
    std::chrono::steady_clock::time_point armed_at;
    bool notified = false;
};

struct Ledger {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;  // by tmux name
};

// The process-wide ledger, made on first use.
Ledger& ledger();

// Notes that a reply is awaited from the session (replacing an earlier note).
// An empty tmux name arms nothing.
void arm(std::string_view tmux_name, std::string_view machine);

// {"armed","idle_ticks","notified","open_jobs","sessions_tracked"} as compact JSON.
std::string stats_json();

// What a session going idle would set off: nothing, no notice.
void on_idle(std::string_view tmux_name, std::string_view machine);

namespace detail {
void reset();
}

}  // namespace brek::idle_watch
