#pragma once
// Helpers: the standing agents that work for the user beside the project
// Managers (App Maker, Personal and the specialists the user makes). Each is
// described by a manifest; the tool server asks here, for every call from a
// helper's session, whether the helper may use that tool. Nothing is cached:
// manifests and the settings file are read afresh on every call, so a switch
// or a new specialist takes effect at once.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::helpers {

struct Manifest {
    std::string id;
    std::string name;
    uint32_t version = 0;
    std::string summary;
    std::vector<std::string> handles;
    std::vector<std::string> tools;
    std::vector<std::string> never;
    std::string engine_hint;
    std::string role;
    bool default_on = false;
    std::vector<std::string> mac_domains;
    bool custom = false;
};

using Folder = std::optional<std::filesystem::path>;

// The tools a user-made helper may have, and those it never gets.
const std::vector<std::string>& specialist_tools();
const std::vector<std::string>& withheld_tools();

// HOME as a path; none when it is not set.
Folder home_folder();
// <data folder>/helpers/<id> under a home: $XDG_DATA_HOME/BrekTerminal when
// XDG_DATA_HOME is set and absolute, else <home>/.local/share/BrekTerminal.
std::filesystem::path session_folder(const std::filesystem::path& home, std::string_view id);
// <home>/.brek/user/helpers
std::filesystem::path user_folder(const std::filesystem::path& home);

std::optional<Manifest> parse(std::string_view text);
std::optional<Manifest> parse_user(std::string_view text);

std::vector<Manifest> manifests();
std::vector<Manifest> manifests_with(const Folder& defaults, const Folder& home);
std::vector<Manifest> manifests_in(const Folder& defaults);
std::vector<Manifest> user_manifests_in(const Folder& home);
std::optional<Manifest> manifest(std::string_view id);
std::optional<Manifest> named(std::string_view text, const std::vector<Manifest>& list);
bool is_built_in(std::string_view id);

// The parsed ~/.brek/helpers.json; null when absent or unreadable.
nlohmann::json settings();
bool is_on(const Manifest& manifest, const nlohmann::json& settings);

std::optional<std::string> helper_for_path(std::string_view path);
std::string tool_key(std::string_view tool);
bool tool_allowed(const Manifest& manifest, std::string_view tool);

// The tool limit: a refusal text, or nothing when the call may go on.
std::optional<std::string> gate_call(const std::optional<std::string_view>& folder, std::string_view tool,
                                     const nlohmann::json& arguments);
std::optional<std::string> gate(const std::optional<std::string_view>& folder, std::string_view tool);
std::optional<std::string> mac_refusal(const Manifest& manifest, std::string_view tool,
                                       const nlohmann::json& arguments);

// The application's listing: one compact object per helper, members in name order.
std::string helpers_json(const std::vector<Manifest>& list);

// Briefings.
std::optional<uint32_t> prompt_version(std::string_view text);
std::optional<std::string> briefing_in(const Folder& defaults, const Folder& home, std::string_view id,
                                       std::string_view build, const std::vector<std::string>& blocks);
std::optional<std::string> briefing(std::string_view id, std::string_view build,
                                    const std::vector<std::string>& blocks);
std::string brek_block(const std::vector<Manifest>& on);
extern const std::string_view kMakingSpecialist;
// The Manager's shared role blocks, read from the defaults folder with a
// built-in fallback, each between its marker lines.
std::vector<std::string> manager_role_blocks(const Folder& defaults);

// The application's callbacks.
using EnsureFn = int64_t (*)(const char* id);
using ChangedFn = void (*)();
void set_ensure_fn(EnsureFn fn);
void set_changed_fn(ChangedFn fn);
void notify_changed();
// The helper's session id, started by the application when needed; or the
// refusal to hand back to the agent that asked.
std::variant<int64_t, std::string> ensure_session(const Manifest& manifest);

namespace builtin {
extern const std::string_view kAppMakerManifest;
extern const std::string_view kPersonalManifest;
extern const std::string_view kAppMakerBriefing;
extern const std::string_view kPersonalBriefing;
extern const std::string_view kSpecialistTemplate;
}  // namespace builtin

namespace detail {
void reset();
}

}  // namespace brek::helpers
