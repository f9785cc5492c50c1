#pragma once
// The system watch: every 30 s this computer's memory pressure, swap, free
// disk and live agents become a level (ok, warn, critical). A rise raises an
// alert to the user and to the top-level Manager, a return to ok clears it;
// hold times keep a flapping figure from alerting more than once, and the
// last accepted level survives restarts in sessions.db. Nothing is refused
// because of a level: the watch only reports.
//
// It also owns this computer's display name for people and peers.

#include "base/error.h"
#include "machine_load/machine_load.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brek::system_watch {

using machine_load::Pressure;

enum class Level { Ok, Warn, Critical };
std::string_view to_string(Level level);  // "ok", "warn", "critical"
Level level_from_str(std::string_view text);

inline constexpr uint64_t kCriticalDisk = 5'000'000'000;
inline constexpr uint64_t kWarnDisk = 10'000'000'000;
inline constexpr int kSwapShare = 75;
inline constexpr std::chrono::seconds kInterval{30};

struct Reading {
    std::optional<std::pair<uint64_t, uint64_t>> swap;  // used, total
    std::optional<uint64_t> free_disk_bytes;
    std::optional<uint64_t> agents;
    uint64_t read_at = 0;
    Pressure pressure = Pressure::Normal;

    static Reading now();
    Level level() const;
    // The level against the bounds that hold after `last` (wider once raised).
    Level watch_level(Level last) const;
    std::string describe() const;
    nlohmann::json to_json() const;
};

struct Alert {
    enum class Kind { None, Raise, Clear } kind = Kind::None;
    Level raised = Level::Ok;
    bool operator==(const Alert&) const = default;
    // None, Raise(Warn), Raise(Critical), Clear.
    std::string log_form() const;
};

struct WatchState {
    Level level = Level::Ok;
    std::optional<uint64_t> last_sent;
    std::optional<uint64_t> warn_since;
    std::optional<uint64_t> drop_since;
};

// The alert for a new level at time t (seconds), updating the state.
Alert next_alert(WatchState& state, Level level, uint64_t t);

// This computer's row of system_watch_state (ok with no last raise when
// there is none or the database cannot be read).
WatchState load_state(const std::string& name);
Result<void> save_state(const std::string& name, const WatchState& state);

// Starts the watch thread once per process.
void start();
// The latest reading when younger than 90 s, else a new one.
Reading current();

// Fleet name, else the host name without ".local", else "this Mac".
std::string local_name();
std::string machine_name(std::string_view machine);
std::string level_line(std::string_view display_name, const Reading& reading);
std::string unknown_line(std::string_view display_name);
std::optional<std::string> spawn_note(std::string_view display_name, const std::optional<Reading>& reading, bool force,
                                      bool quiet_when_unknown);
bool has_level_line(std::string_view text);
std::string name_peer_line(std::string_view text, std::string_view peer);

std::string short_numbers(const Reading& reading);
// (title, body); nothing for Alert None.
std::optional<std::pair<std::string, std::string>> notification(const Alert& alert, const Reading& reading,
                                                                  std::string_view name);
std::optional<std::string> notice_line(const Alert& alert, const Reading& reading, std::string_view name);
std::string notice_meta(Level level, std::string_view name, uint64_t read_at);
// The top-level project's current Manager unless it is closed.
std::optional<session_log::TmuxSessionRecord> brek_manager();
// Stores a "system_nudge" from `from` (on "local") in the Manager's inbox.
Result<int64_t> nudge(const session_log::TmuxSessionRecord& manager, const std::string& from, const std::string& body,
                      std::optional<std::string> meta);
// Tells the user and the Manager; the number of sessions told.
int send_alert(const Alert& alert, const Reading& reading);

namespace detail {
// One tick of the watch thread after its sleep: store the reading, decide,
// save a changed state, send the alert. Gives the alert.
Alert tick(WatchState& state, const std::string& name, const Reading& reading);
// Tests take readings from here and tick faster.
void set_reader(std::function<Reading()> reader);
void set_interval(std::chrono::milliseconds interval);
void set_host_name(std::optional<std::string> host);
void reset();
}  // namespace detail

}  // namespace brek::system_watch
