#pragma once
// The user's passwords and API keys: entries with named fields (a username, a
// customer number, a password, a URL), kept in the desktop's Secret Service
// or, where none answers on the session bus, in a sealed file in ~/.brek.
// The core never holds a value: it asks through brekSecretCallback, which
// answers "list" with names and field labels only and "get" with one value,
// and logs every read with the name, the caller and the reason.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The secret callback the core calls (brek_set_secret_fn): an action ("list"
// or "get") and the JSON payload {caller, field, name, reason} in; a malloc'd
// JSON answer out, {"error": "..."} when it cannot answer. Never runs on the
// application's main thread, which a keyring prompt would freeze.
extern "C" char* brekSecretCallback(const char* action, const char* payload);

struct SecretField {
    std::string key;    // what callers name it by ("customer_number"); made from the label when empty
    std::string label;  // what the user sees ("Customer number"); made from the key when empty
    std::string value;
};

struct SecretEntry {
    std::string name;
    // The main field, read when a caller names none, is the one keyed
    // "password" where there is one, else the first.
    std::vector<SecretField> fields;
};

namespace SecretStore {

enum class Where { SecretService, SealedFile };

// Where the store is kept at this moment: the Secret Service when one owns
// its name on the session bus, else the sealed file.
Where where();

// Saves (or replaces) an entry as a whole; a field left out is gone afterwards.
brek::Result<void> save(const SecretEntry& entry);
// An entry with only a main value (key "password").
brek::Result<void> save(std::string_view name, std::string_view value);
// Removing a name that is not saved is not an error.
brek::Result<void> remove(std::string_view name);

// Every entry by name, with its fields' keys and labels; the values are left empty.
brek::Result<std::vector<SecretEntry>> list();

// The sealed file's key and its entries, both 0600 in ~/.brek.
std::filesystem::path keyFile();
std::filesystem::path sealedFile();

// Hands brekSecretCallback to the core.
void registerWithCore();

}  // namespace SecretStore
