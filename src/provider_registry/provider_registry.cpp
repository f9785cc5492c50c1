#include "provider_registry/provider_registry.h"

#include "base/env.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "provider_registry/secret_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brek::provider_registry {

namespace fs = std::filesystem;

namespace {

// What a changing operation starts from: the registry, or a refusal when a
// file is there that does not read. Rewriting it from an empty list would
// silently drop every provider it holds.
Result<RegistryFile> load_for_change() {
    auto bytes = paths::read_file(file_path(), 16 * 1024 * 1024);
    if (!bytes) {
        if (bytes.error() == ENOENT) return RegistryFile{};
        return fail(file_path().string() + ": " + system_text(bytes.error()) + "; fix or remove it first");
    }
    auto parsed = parse(*bytes);
    if (!parsed) return fail(file_path().string() + " is not a valid provider list; fix or remove it first");
    return std::move(*parsed);
}

std::optional<std::string> required_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

fs::path file_path() {
    const char* home = std::getenv("HOME");
    const fs::path base = home ? fs::path(home) : fs::path();
    return base / ".brek" / "providers.json";
}

std::optional<RegistryFile> parse(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    RegistryFile out;
    if (auto it = doc->find("default"); it != doc->end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        out.default_name = it->get<std::string>();
    }
    if (auto it = doc->find("providers"); it != doc->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& item : *it) {
            if (!item.is_object()) return std::nullopt;
            auto name = required_text(item, "name");
            auto base_url = required_text(item, "base_url");
            auto model = required_text(item, "model");
            if (!name || !base_url || !model) return std::nullopt;
            std::string ref;
            if (auto r = item.find("api_key_ref"); r != item.end()) {
                if (!r->is_string()) return std::nullopt;
                ref = r->get<std::string>();
            }
            out.providers.push_back({*name, *base_url, *model, ref});
        }
    }
    return out;
}

std::string render(const RegistryFile& registry) {
    nlohmann::ordered_json doc;
    doc["default"] = registry.default_name ? nlohmann::ordered_json(*registry.default_name) : nlohmann::ordered_json();
    doc["providers"] = nlohmann::ordered_json::array();
    for (const auto& e : registry.providers) {
        nlohmann::ordered_json item;
        item["name"] = e.name;
        item["base_url"] = e.base_url;
        item["model"] = e.model;
        item["api_key_ref"] = e.api_key_ref;
        doc["providers"].push_back(std::move(item));
    }
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RegistryFile load_file() {
    auto bytes = paths::read_file(file_path(), 16 * 1024 * 1024);
    if (!bytes) return {};
    return parse(*bytes).value_or(RegistryFile{});
}

Result<void> save_file(const RegistryFile& registry) {
    const fs::path path = file_path();
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("mkdir " + folder.string() + ": " + ec.message());
    // Whole-file replacement: a reader sees the old list or the new one, never half of one.
    auto written = paths::write_atomic(path, render(registry), 0600);
    if (!written) return fail("write " + path.string() + ": " + written.error().message);
    return {};
}

std::vector<ProviderEntry> list() {
    return load_file().providers;
}

std::optional<ProviderEntry> get(std::string_view name) {
    for (auto& e : load_file().providers)
        if (e.name == name) return e;
    return std::nullopt;
}

std::optional<ProviderEntry> default_provider() {
    RegistryFile registry = load_file();
    if (registry.default_name)
        for (auto& e : registry.providers)
            if (e.name == *registry.default_name) return e;
    if (registry.providers.empty()) return std::nullopt;
    return registry.providers.front();
}

Result<ProviderEntry> add(std::string_view name, std::string_view base_url, std::string_view model,
                          const std::optional<std::string>& api_key, const std::optional<std::string>& api_key_ref) {
    if (name.empty()) return fail("provider name is required");
    RegistryFile registry = BREK_TRY(load_for_change());
    std::string ref = api_key_ref.value_or("");
    if (api_key) {
        ref = kKeyServicePrefix + std::string(name);
        BREK_TRY_VOID(secret_store::store(ref, kKeyAccount, *api_key));
    }
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    ProviderEntry entry{std::string(name), base, std::string(model), ref};
    std::erase_if(registry.providers, [&](const ProviderEntry& e) { return e.name == name; });
    registry.providers.push_back(entry);
    if (!registry.default_name) registry.default_name = entry.name;
    BREK_TRY_VOID(save_file(registry));
    return entry;
}

Result<bool> remove(std::string_view name) {
    RegistryFile registry = BREK_TRY(load_for_change());
    std::vector<ProviderEntry> removed;
    std::vector<ProviderEntry> kept;
    for (auto& e : registry.providers) (e.name == name ? removed : kept).push_back(e);
    registry.providers = std::move(kept);
    if (registry.default_name == name)
        registry.default_name =
            registry.providers.empty() ? std::nullopt : std::optional<std::string>(registry.providers.front().name);
    BREK_TRY_VOID(save_file(registry));
    const std::string own_service = kKeyServicePrefix + std::string(name);
    for (const auto& e : removed)
        if (e.api_key_ref == own_service) (void)secret_store::erase(own_service, kKeyAccount);
    return !removed.empty();
}

Result<void> set_default(const std::optional<std::string>& name) {
    RegistryFile registry = BREK_TRY(load_for_change());
    if (name) {
        bool found = false;
        for (const auto& e : registry.providers) found = found || e.name == *name;
        if (!found) return fail("no provider named '" + *name + "'");
    }
    registry.default_name = name;
    return save_file(registry);
}

Result<std::optional<std::string>> resolve_key(const ProviderEntry& entry) {
    const std::string ref = text::trim(entry.api_key_ref);
    if (ref.empty()) return std::optional<std::string>();
    if (ref.starts_with("env:")) {
        const std::string variable = ref.substr(4);
        const char* value = std::getenv(variable.c_str());
        if (!value || !*value) return fail("env var '" + variable + "' (from api_key_ref) is unset or empty");
        return std::optional<std::string>(value);
    }
    auto found = BREK_TRY(secret_store::lookup(ref, kKeyAccount));
    if (!found) return fail("no keychain key for service '" + ref + "' (add one with `brek-agent provider add`)");
    return std::optional<std::string>(text::trim(*found));
}

}  // namespace brek::provider_registry
