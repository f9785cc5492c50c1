#pragma once
// Installing the on-device services as systemd user units: the unit writer,
// the `systemctl --user` runner with its install-log lines, the active check,
// the start and restart sequences with their retries, and the staged
// replacement of a folder. The model service and the local voice service both
// run from the state folder (~/.brek/model-service) under units written into
// the user's unit folder (~/.config/systemd/user).
//
// Without a systemd user manager nothing is started: the commands that would
// have run are written to the install log and the installation fails, so the
// caller falls back to running the service itself.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::model_service {

inline constexpr std::string_view kModelServiceUnit = "brek-model-service.service";
inline constexpr std::string_view kLocalVoiceUnit = "brek-local-voice.service";

// What one unit runs: its description, argument vector, environment, working
// folder and the file in <working folder>/logs that takes both outputs.
struct UnitSpec {
    std::string description;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path working_dir;
    std::string log_name;
};

// The unit file's text. A value holding a control character is refused: a
// line break would let it add directives of its own.
Result<std::string> agent_unit(const UnitSpec& spec);
// The model service's unit (executable, model folder, version, state folder).
Result<std::string> unit(const std::filesystem::path& exe, const std::filesystem::path& model_dir,
                         const std::string& version, const std::filesystem::path& state);

// $XDG_CONFIG_HOME/systemd/user (default ~/.config/systemd/user); "HOME not set" without a home.
Result<std::filesystem::path> user_units_dir();

// Runs `systemctl --user <args>` to its end; logs "systemctl [..]: ok" or the
// failure (rc and standard error) to the install log and returns the failure.
Result<void> systemctl(const std::vector<std::string>& args);
// Whether systemd has the unit running (is-active); nothing is logged.
bool agent_loaded(std::string_view unit_name);
// Whether a systemd user manager answers for this user.
bool user_manager_running();
// daemon-reload, then `enable --now` at most 5 times, a second apart, until it
// takes or the unit is active anyway.
Result<void> bootstrap_agent(std::string_view unit_name);
// Stops the unit, waits up to about 10 s for it to go, then bootstraps it.
Result<void> reload_agent(std::string_view unit_name);

// Creates the parent folder of path with its missing ancestors.
Result<void> ensure_parent(const std::filesystem::path& path);
// Copies source (keeping links and modes) into <target>.incoming, then swaps it
// in by renames, so either the old folder or the new one is in place.
Result<void> replace_dir(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies a file or a folder tree, keeping links and modes.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// The first 12 characters of a version, which name its installed copy.
std::string version_prefix(std::string_view version);

// Makes the shipped local voice service run as a user unit with these settings:
// "running, same version", "installed, started" or "installed new version".
Result<std::string> ensure_local_voice(const std::filesystem::path& resources, const std::string& voice,
                                       const std::string& language, uint16_t port, const std::string& tembra_voice,
                                       const std::string& tembra_models);
// Stops and disables the local voice unit and forgets its settings; the
// installed files stay for a later installation of the same version.
Result<void> remove_local_voice();

namespace detail {
// The pause between start attempts (tests shorten it).
void set_retry_pause(std::chrono::milliseconds pause);
}  // namespace detail

}  // namespace brek::model_service
