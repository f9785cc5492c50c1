#pragma once
// The three configuration files and the pure operations between them: the
// shipped defaults, the user file (~/.brek/user/config.json: only what the
// user changed, null meaning removed) and the merged config.json, which alone
// holds secrets. All operations work on top-level keys; nested values are
// compared and replaced whole.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigLayers {

using Dict = nlohmann::json;  // always a JSON object

struct Paths {
    std::filesystem::path merged;  // config.json in the application's data folder
    std::filesystem::path user;    // ~/.brek/user/config.json
};

struct Report {
    enum class Outcome { migrated, alreadySplit, unreadable };
    Outcome outcome = Outcome::unreadable;
    std::vector<std::string> movedToUser;
    std::vector<std::string> equalToDefault;
    std::vector<std::string> secretsKept;
    std::vector<std::string> essentialIgnored;
    std::vector<std::string> differing;
};

// "mcpHttpPort", "meshPort", "operatorEnabled": always the defaults file's value.
bool isEssential(std::string_view key);
// The ten secret keys: never in the user file, never taken from it.
bool isSecret(std::string_view key);

// Largest configuration file read; a bigger one is refused as unreadable
// rather than parsed into memory.
inline constexpr uintmax_t kMaxFileBytes = 8u << 20;

// The file's bytes (through a link, at most kMaxFileBytes); an error naming
// what is wrong: missing, too large, unreadable.
brek::Result<std::string> readBytes(const std::filesystem::path& path);
// The file parsed as a JSON object; an error when missing, unreadable, not
// JSON or not an object.
brek::Result<Dict> readObject(const std::filesystem::path& path);

Dict userDiff(const Dict& merged, const Dict& defaults, const Dict& keep);
Dict effective(const Dict& defaults, const Dict& user, const Dict* secretsFrom);
void enforceEssential(Dict& dict, const Dict& defaults);
Dict diskView(const std::optional<Dict>& merged, const std::optional<Dict>& user, const Dict& lastUser,
              const Dict& defaults);
std::vector<std::string> diffKeys(const Dict& a, const Dict& b);
std::string sha256(std::string_view bytes);

// The written stamp beside config.json ("config.json.written").
std::filesystem::path stampPath(const std::filesystem::path& merged);

// Both write atomically (temporary file, rename) with mode 0600; a link is
// followed so that a config.json kept elsewhere by the user stays a link.
brek::Result<void> writeUser(const Dict& layer, const std::filesystem::path& url);
brek::Result<void> writeMerged(const Dict& dict, const Paths& paths);

// One-time split of an old single config.json into the user file.
brek::Result<Report> migrate(const Paths& paths, const Dict& defaults);

}  // namespace ConfigLayers

// Merging the application's record with the files on disk at save time.
namespace ConfigMerge {

// From the disk view: every key of `memory` that changed since `atLastSave`
// (or that either side lacks) takes the memory value; every key `atLastSave`
// had and `memory` no longer has is removed; the rest keeps the disk's value.
// Without a disk view, `memory` as it is.
ConfigLayers::Dict merged(const ConfigLayers::Dict& memory, const ConfigLayers::Dict& atLastSave,
                          const std::optional<ConfigLayers::Dict>& disk);
// The keys where the merge kept the disk's value over memory, sorted.
std::vector<std::string> keptFromDisk(const ConfigLayers::Dict& memory, const ConfigLayers::Dict& merged);

}  // namespace ConfigMerge
