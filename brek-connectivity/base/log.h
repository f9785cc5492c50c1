#pragma once
// Logging by target: every record names a target ("brek_core::session_log",
// "sessions", "brek::tmux", ...) and lands in one file per target inside the
// private run-time folder (see paths::runtime_dir), created 0600.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace brek::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// Writes one record. Never throws; a sink that cannot be opened drops records.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// An extra observer of every record (tests use it to see what was logged).
// Pass an empty function to remove it. Called outside the logger's lock.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

// One further process-wide sink, called for every record (outside the
// logger's lock, before the level threshold). Installed once: a second
// installation is refused with false. The flat interface routes the core's
// records through it into its per-process and per-category files.
using Sink = void (*)(Level, std::string_view target, std::string_view message);
bool install_sink(Sink sink);

// Folder that receives the per-target files; defaults to paths::runtime_dir()/logs.
std::string log_dir();

namespace detail {
// Tests only: closes every target's file, forgets the folder (found again
// under the TMPDIR of the next record) and removes the observer.
void reset_for_tests();
}  // namespace detail

}  // namespace brek::log
