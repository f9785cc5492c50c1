#pragma once
// The user's list of model providers the agent tool can run against, in
// ~/.brek/providers.json (0600): for each a name, the base URL of its chat API,
// the model and a reference to where its key lives: empty (no key), "env:"
// and a variable's name, or the name of a secret-store item. Keys never go
// into the file. One provider may be the default.

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::provider_registry {

struct ProviderEntry {
    std::string name;
    std::string base_url;
    std::string model;
    std::string api_key_ref;
    bool operator==(const ProviderEntry&) const = default;
};

struct RegistryFile {
    std::optional<std::string> default_name;
    std::vector<ProviderEntry> providers;
};

inline constexpr const char* kKeyAccount = "brek";
inline constexpr const char* kKeyServicePrefix = "brek-provider-";

std::filesystem::path file_path();

std::vector<ProviderEntry> list();
std::optional<ProviderEntry> get(std::string_view name);
// The default entry, else the first, else none.
std::optional<ProviderEntry> default_provider();
// A given key goes to the secret store only; the entry then refers to it.
Result<ProviderEntry> add(std::string_view name, std::string_view base_url, std::string_view model,
                          const std::optional<std::string>& api_key, const std::optional<std::string>& api_key_ref);
Result<bool> remove(std::string_view name);
Result<void> set_default(const std::optional<std::string>& name);
// Nothing when the entry needs no key.
Result<std::optional<std::string>> resolve_key(const ProviderEntry& entry);

// Never fails: a missing or unreadable file reads as an empty registry.
RegistryFile load_file();
Result<void> save_file(const RegistryFile& registry);

// The file as written (two blanks per level, default first, no final line break).
std::string render(const RegistryFile& registry);
// Nothing when the text is not a well-formed registry.
std::optional<RegistryFile> parse(std::string_view text);

}  // namespace brek::provider_registry
