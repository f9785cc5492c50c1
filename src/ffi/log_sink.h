#pragma once
// The core's log routing: once installed, every info, warn and error record
// of the core also lands in this process's file and, for the seven busy
// categories, in one shared file per category, inside the private run-time
// folder so other users cannot read or plant them.

#include <optional>
#include <string>
#include <string_view>

namespace brek::ffi {

// The word that names the core library in log lines and in its own file.
inline constexpr std::string_view kDefaultLogLabel = "core";

// Installs the routing sink the first time; later calls return at once.
void ensure_log_sink();

// The category a record's target routes to, or nothing for the default label.
std::optional<std::string> log_category(std::string_view target);

// Local wall-clock time as HH:MM:SS.mmm.
std::string short_time();

}  // namespace brek::ffi
