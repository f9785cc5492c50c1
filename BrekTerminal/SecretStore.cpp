#include "SecretStore.h"

// GLib's headers use `signals` as a name, which Qt's headers turn into a
// keyword: libsecret comes before anything that pulls in QObject.
#include <libsecret/secret.h>
#include <sodium.h>

#include "BrekLog.h"
#include "base/base64.h"
#include "base/paths.h"
#include "base/text.h"
#include "brek.h"

#include <QCoreApplication>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

using brek::fail;
using brek::Result;
using nlohmann::json;

namespace SecretStore {

namespace {

// One store operation at a time: a save is several keyring calls or a
// read-modify-write of the sealed file, and must not interleave with another.
std::mutex s_mutex;

constexpr std::string_view kMainKey = "password";
constexpr size_t kSealedLimit = 16u << 20;

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// "Customer number" -> "customer_number": the key a caller can type for a label.
std::string keyFor(std::string_view label) {
    std::string key;
    bool gap = false;
    for (unsigned char c : brek::text::ascii_lower(brek::text::trim(label))) {
        if (std::isalnum(c) || c >= 0x80) {
            if (gap && !key.empty()) key.push_back('_');
            key.push_back(static_cast<char>(c));
            gap = false;
        } else {
            gap = true;
        }
    }
    return key;
}

std::string labelFor(std::string_view key) {
    std::string label(key);
    std::replace(label.begin(), label.end(), '_', ' ');
    if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

// The entry as it is kept: a trimmed name, each field with a key and a label, keys unique.
Result<SecretEntry> normalised(const SecretEntry& in) {
    SecretEntry entry;
    entry.name = brek::text::trim(in.name);
    if (entry.name.empty()) return fail("a secret needs a name");
    if (brek::text::has_control_char(entry.name)) return fail("a secret's name cannot hold control characters");
    if (in.fields.empty()) return fail("the secret '" + entry.name + "' has no field");
    for (const auto& f : in.fields) {
        SecretField field{keyFor(f.key.empty() ? f.label : f.key), brek::text::trim(f.label), f.value};
        if (field.key.empty()) return fail("a field of '" + entry.name + "' has neither a key nor a label");
        // The keyring takes a value as a C string: a NUL would cut it short without a word.
        if (field.value.find('\0') != std::string::npos)
            return fail("the field '" + field.key + "' of '" + entry.name + "' holds a NUL byte");
        if (field.label.empty()) field.label = labelFor(field.key);
        for (const auto& other : entry.fields)
            if (other.key == field.key)
                return fail("the secret '" + entry.name + "' has two fields '" + field.key + "'");
        entry.fields.push_back(std::move(field));
    }
    return entry;
}

// The field read when a caller names none: the password where the entry has
// one (a login's username is not what a caller wants by default), else the first.
const SecretField* mainField(const SecretEntry& entry) {
    for (const auto& f : entry.fields)
        if (f.key == kMainKey) return &f;
    return entry.fields.empty() ? nullptr : &entry.fields.front();
}

// The field a caller means: the main one for an empty name, else by key, by
// label in any case, or by the key its words make ("customer number").
const SecretField* findField(const SecretEntry& entry, std::string_view wanted) {
    const std::string w = brek::text::trim(wanted);
    if (w.empty()) return mainField(entry);
    for (const auto& f : entry.fields)
        if (f.key == w) return &f;
    const std::string lw = brek::text::ascii_lower(w), kw = keyFor(w);
    for (const auto& f : entry.fields)
        if (brek::text::ascii_lower(f.label) == lw || f.key == kw) return &f;
    return nullptr;
}

std::string missingName(std::string_view name) {
    return "no secret named '" + std::string(name) + "' (see secret { action: \"list\" })";
}

std::string missingField(const SecretEntry& entry, std::string_view field) {
    std::string known;
    for (const auto& f : entry.fields) known += (known.empty() ? "" : ", ") + f.key;
    return "the secret '" + entry.name + "' has no field '" + brek::text::trim(field) + "' (its fields: " + known + ")";
}

// ---- Secret Service ------------------------------------------------------

const SecretSchema* schema() {
    static const SecretSchema* s =
        secret_schema_new("BrekTerminal.Secret", SECRET_SCHEMA_NONE, "name", SECRET_SCHEMA_ATTRIBUTE_STRING, "field",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "label", SECRET_SCHEMA_ATTRIBUTE_STRING, "position",
                          SECRET_SCHEMA_ATTRIBUTE_INTEGER, nullptr);
    return s;
}

struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    Attributes() = default;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
    Attributes& set(const char* key, std::string_view value) {
        g_hash_table_insert(table, g_strdup(key), g_strndup(value.data(), value.size()));
        return *this;
    }
};

std::string attribute(GHashTable* table, const char* key) {
    const auto* v = static_cast<const char*>(g_hash_table_lookup(table, key));
    return v ? v : "";
}

// A GError as our error, freed on the way.
brek::Error keyringError(GError* error, std::string_view doing) {
    std::string text = "the keyring refused to " + std::string(doing);
    if (error) {
        text += ": " + std::string(error->message);
        g_error_free(error);
    }
    return brek::Error(text);
}

bool sessionBusSet() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // Without an address, the bus of the user's systemd session; never an
    // X11 autolaunch of a bus of our own.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || !*run) return false;
    struct stat st {};
    return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool secretServiceAnswers() {
    if (!sessionBusSet()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The bus going away (the desktop session ends) must not end the application with it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Each field is an item of its own (attributes name, field, label, position),
// so reading one field unlocks that value and no other.
struct Item {
    std::string name, field, label;
    long position = 0;
    bool operator==(const Item&) const = default;
};

struct ItemAttributes : Attributes {
    explicit ItemAttributes(const Item& item) {
        set("name", item.name).set("field", item.field).set("label", item.label);
        set("position", std::to_string(item.position));
    }
};

// The items of one name (or of all), by their public attributes; no value is read.
Result<std::vector<Item>> keyringItems(std::optional<std::string_view> name) {
    Attributes match;
    if (name) match.set("name", *name);
    GError* error = nullptr;
    GList* found = secret_password_searchv_sync(schema(), match.table, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return std::unexpected(keyringError(error, "list its entries"));
    std::vector<Item> items;
    for (GList* i = found; i; i = i->next) {
        GHashTable* attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(i->data));
        items.push_back(Item{attribute(attrs, "name"), attribute(attrs, "field"), attribute(attrs, "label"),
                             std::strtol(attribute(attrs, "position").c_str(), nullptr, 10)});
        g_hash_table_unref(attrs);
    }
    g_list_free_full(found, g_object_unref);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return std::tie(a.name, a.position) < std::tie(b.name, b.position);
    });
    return items;
}

Result<std::vector<SecretEntry>> keyringList(std::optional<std::string_view> only) {
    std::vector<SecretEntry> entries;
    for (const Item& item : BREK_TRY(keyringItems(only))) {
        if (item.name.empty() || item.field.empty()) continue;
        if (entries.empty() || entries.back().name != item.name) entries.push_back(SecretEntry{item.name, {}});
        entries.back().fields.push_back(
            SecretField{item.field, item.label.empty() ? labelFor(item.field) : item.label, {}});
    }
    return entries;
}

Result<void> keyringClear(const Attributes& match, std::string_view name) {
    GError* error = nullptr;
    // Repeated until nothing matches, whether a call removes one item or all.
    for (int guard = 0; guard < 1000; ++guard)
        if (!secret_password_clearv_sync(schema(), match.table, nullptr, &error)) break;
    if (error) return std::unexpected(keyringError(error, "remove '" + std::string(name) + "'"));
    return {};
}

Result<void> keyringSave(const SecretEntry& entry) {
    const std::vector<Item> before = BREK_TRY(keyringItems(std::string_view(entry.name)));
    std::vector<Item> after;
    for (size_t i = 0; i < entry.fields.size(); ++i) {
        const auto& f = entry.fields[i];
        after.push_back(Item{entry.name, f.key, f.label, static_cast<long>(i)});
        const std::string itemLabel = "BrekTerminal: " + entry.name + " (" + f.label + ")";
        GError* error = nullptr;
        if (!secret_password_storev_sync(schema(), ItemAttributes(after.back()).table, SECRET_COLLECTION_DEFAULT,
                                         itemLabel.c_str(), f.value.c_str(), nullptr, &error))
            return std::unexpected(keyringError(error, "save '" + entry.name + "'"));
    }
    // Once the new items are in, the old ones they did not replace go (a
    // dropped field, or one whose label or place changed).
    for (const Item& old : before)
        if (std::find(after.begin(), after.end(), old) == after.end())
            BREK_TRY_VOID(keyringClear(ItemAttributes(old), entry.name));
    return {};
}

Result<std::string> keyringRead(std::string_view name, std::string_view wanted, std::string& key) {
    auto found = BREK_TRY(keyringList(name));
    if (found.empty()) return fail(missingName(name));
    const SecretField* field = findField(found.front(), wanted);
    if (!field) return fail(missingField(found.front(), wanted));
    key = field->key;
    Attributes match;
    match.set("name", name).set("field", field->key);
    GError* error = nullptr;
    gchar* value = secret_password_lookupv_sync(schema(), match.table, nullptr, &error);
    if (error) return std::unexpected(keyringError(error, "read '" + std::string(name) + "'"));
    if (!value) return fail(missingName(name));
    std::string out(value);
    secret_password_free(value);  // wipes the copy the library made
    return out;
}

// ---- Sealed file ---------------------------------------------------------
// One line per entry, each sealed on its own (nonce + secretbox of the
// entry's JSON, in Base64), so a damaged line costs that entry only; a line
// that does not open is kept as it is, never dropped by a later save.

struct Sealed {
    std::vector<SecretEntry> entries;
    std::vector<std::string> unopened;
};

struct Wiped {
    std::string bytes;
    Wiped() = default;
    explicit Wiped(std::string b) : bytes(std::move(b)) {}
    Wiped(Wiped&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    Wiped& operator=(Wiped&& other) noexcept {
        wipe();
        bytes = std::move(other.bytes);
        other.bytes.clear();
        return *this;
    }
    ~Wiped() { wipe(); }
    void wipe() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

Result<void> sodiumReady() {
    static const int ready = sodium_init();
    if (ready < 0) return fail("the sealed secret file cannot be used: libsodium did not start");
    return {};
}

// A file of ours must be a plain file that nobody else can read; a wider mode is narrowed.
Result<bool> checkedFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail("cannot look at " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a plain file; the secret store will not use it");
    if (st.st_uid != ::geteuid())
        return fail(path.string() + " belongs to another user; the secret store will not use it");
    if ((st.st_mode & 0777) != 0600) {
        if (::chmod(path.c_str(), 0600) != 0)
            return fail("cannot make " + path.string() + " private: " + std::strerror(errno));
        BrekLog::writeLine("secrets", q("narrowed " + path.string() + " to 0600"));
    }
    return true;
}

Result<Wiped> readKey(bool create) {
    Wiped key;
    if (BREK_TRY(checkedFile(keyFile()))) {
        auto bytes = brek::paths::read_file(keyFile(), 4096);
        if (!bytes) return fail("cannot read " + keyFile().string() + ": " + std::strerror(bytes.error()));
        key.bytes = std::move(*bytes);
        if (key.bytes.size() != crypto_secretbox_KEYBYTES)
            return fail("the secret file's key " + keyFile().string() + " is damaged (not a key of " +
                        std::to_string(crypto_secretbox_KEYBYTES) + " bytes); nothing was read or changed");
        return key;
    }
    if (!create) return key;
    BREK_TRY_VOID(brek::paths::create_folders(keyFile().parent_path(), 0700));
    key.bytes.resize(crypto_secretbox_KEYBYTES);
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // Made 0600 from its first byte; O_EXCL so two saves never make two keys.
    const int fd = ::open(keyFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + keyFile().string() + ": " + std::strerror(errno));
    const bool written =
        ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(keyFile().c_str());
        return fail("cannot write " + keyFile().string());
    }
    return key;
}

std::optional<SecretEntry> openLine(std::string_view line, const Wiped& key) {
    auto raw = brek::base64::decode(brek::text::trim(line));
    if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    Wiped plain;
    plain.bytes.resize(raw->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.bytes.data()),
                                   bytes + crypto_secretbox_NONCEBYTES, raw->size() - crypto_secretbox_NONCEBYTES,
                                   bytes, reinterpret_cast<const unsigned char*>(key.bytes.data())) != 0)
        return std::nullopt;
    const json doc = json::parse(plain.bytes, nullptr, false);
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string() || !doc.contains("fields") ||
        !doc["fields"].is_array())
        return std::nullopt;
    SecretEntry entry{doc["name"].get<std::string>(), {}};
    for (const auto& f : doc["fields"]) {
        if (!f.is_object()) return std::nullopt;
        entry.fields.push_back(SecretField{f.value("key", std::string()), f.value("label", std::string()),
                                           f.value("value", std::string())});
    }
    auto checked = normalised(entry);
    if (!checked) return std::nullopt;
    return *checked;
}

std::string sealLine(const SecretEntry& entry, const Wiped& key) {
    json fields = json::array();
    for (const auto& f : entry.fields) fields.push_back({{"key", f.key}, {"label", f.label}, {"value", f.value}});
    Wiped plain(json{{"name", entry.name}, {"fields", fields}}.dump(-1, ' ', false, json::error_handler_t::replace));
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.bytes.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.bytes.data()),
                          plain.bytes.size(), out, reinterpret_cast<const unsigned char*>(key.bytes.data()));
    return brek::base64::encode(sealed);
}

Result<Sealed> loadSealed(const Wiped* key) {
    Sealed sealed;
    if (!BREK_TRY(checkedFile(sealedFile()))) return sealed;
    auto text = brek::paths::read_file(sealedFile(), kSealedLimit + 1);
    if (!text) return fail("cannot read " + sealedFile().string() + ": " + std::strerror(text.error()));
    if (text->size() > kSealedLimit) return fail(sealedFile().string() + " is too large to be the secret file");
    std::vector<std::string> lines;
    for (auto line : brek::text::lines(*text))
        if (!brek::text::trim(line).empty()) lines.emplace_back(line);
    if (lines.empty()) return sealed;
    // Entries without their key are never replaced by a fresh key: they would be lost for good.
    if (!key || key->bytes.empty())
        return fail("the secret file " + sealedFile().string() + " has entries but its key " + keyFile().string() +
                    " is missing; put the key back (or move the file away) — nothing was read or changed");
    for (const auto& line : lines) {
        if (auto entry = openLine(line, *key)) {
            std::erase_if(sealed.entries, [&](const SecretEntry& e) { return e.name == entry->name; });
            sealed.entries.push_back(std::move(*entry));
        } else {
            sealed.unopened.push_back(line);
        }
    }
    if (sealed.entries.empty())
        return fail("the secret file " + sealedFile().string() + " does not open with this computer's key " +
                    keyFile().string() + " (another computer's key, or a damaged file); nothing was read or changed");
    if (!sealed.unopened.empty())
        BrekLog::writeLine("secrets", q(std::to_string(sealed.unopened.size()) + " entr" +
                                        (sealed.unopened.size() == 1 ? "y" : "ies") + " of " + sealedFile().string() +
                                        " do not open and are kept as they are"));
    return sealed;
}

Result<Sealed> openSealed(Wiped& key, bool forWriting) {
    BREK_TRY_VOID(sodiumReady());
    key = BREK_TRY(readKey(false));
    if (key.bytes.empty() && forWriting) {
        // A key is made only for a store that holds no entries yet (loadSealed refuses otherwise).
        Sealed empty = BREK_TRY(loadSealed(nullptr));
        key = BREK_TRY(readKey(true));
        return empty;
    }
    return loadSealed(key.bytes.empty() ? nullptr : &key);
}

Result<void> writeSealed(const Sealed& sealed, const Wiped& key) {
    std::string out;
    for (const auto& line : sealed.unopened) out += line + "\n";
    for (const auto& entry : sealed.entries) out += sealLine(entry, key) + "\n";
    BREK_TRY_VOID(brek::paths::create_folders(sealedFile().parent_path(), 0700));
    return brek::paths::write_atomic(sealedFile(), out, 0600);
}

Result<std::vector<SecretEntry>> fileList() {
    Wiped key;
    auto sealed = BREK_TRY(openSealed(key, false));
    std::vector<SecretEntry> entries = std::move(sealed.entries);
    for (auto& e : entries)
        for (auto& f : e.fields) sodium_memzero(f.value.data(), f.value.size()), f.value.clear();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

Result<std::string> fileRead(std::string_view name, std::string_view wanted, std::string& key) {
    Wiped k;
    auto sealed = BREK_TRY(openSealed(k, false));
    for (const auto& entry : sealed.entries) {
        if (entry.name != name) continue;
        const SecretField* field = findField(entry, wanted);
        if (!field) return fail(missingField(entry, wanted));
        key = field->key;
        return field->value;
    }
    return fail(missingName(name));
}

Result<void> fileSave(const SecretEntry& entry) {
    Wiped key;
    auto sealed = BREK_TRY(openSealed(key, true));
    std::erase_if(sealed.entries, [&](const SecretEntry& e) { return e.name == entry.name; });
    sealed.entries.push_back(entry);
    return writeSealed(sealed, key);
}

Result<void> fileRemove(std::string_view name) {
    Wiped key;
    if (!std::filesystem::exists(sealedFile())) return {};
    auto sealed = BREK_TRY(openSealed(key, false));
    if (std::erase_if(sealed.entries, [&](const SecretEntry& e) { return e.name == name; }) == 0) return {};
    return writeSealed(sealed, key);
}

Result<std::string> readLocked(std::string_view name, std::string_view field, std::string& key) {
    return where() == Where::SecretService ? keyringRead(name, field, key) : fileRead(name, field, key);
}

// ---- The callback's answers ----------------------------------------------

std::string errorAnswer(std::string_view message) {
    return json{{"error", std::string(message)}}.dump();
}

std::string member(const json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string listAnswer() {
    auto entries = list();
    if (!entries) return errorAnswer(entries.error().message);
    json names = json::array(), out = json::array();
    for (const auto& e : *entries) {
        names.push_back(e.name);
        json fields = json::array();
        for (const auto& f : e.fields) fields.push_back({{"key", f.key}, {"label", f.label}});
        out.push_back(
            {{"name", e.name}, {"main", mainField(e) ? mainField(e)->key : std::string()}, {"fields", fields}});
    }
    return json{{"names", names}, {"entries", out}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string getAnswer(const json& payload) {
    const std::string name = brek::text::trim(member(payload, "name"));
    const std::string field = member(payload, "field");
    const std::string caller = member(payload, "caller").empty() ? "an unnamed caller" : member(payload, "caller");
    const std::string reason = member(payload, "reason");
    if (name.empty()) return errorAnswer("missing 'name' (see secret { action: \"list\" })");
    std::string key;
    Result<std::string> value = [&]() -> Result<std::string> {
        std::lock_guard lock(s_mutex);
        return readLocked(name, field, key);
    }();
    // The read log names what was read, for whom and why; the value never.
    const std::string why = reason.empty() ? "no reason given" : reason;
    if (!value) {
        BrekLog::writeLine(
            "secrets", q("read of '" + name + "' for " + caller + " (" + why + ") failed: " + value.error().message));
        return errorAnswer(value.error().message);
    }
    BrekLog::writeLine("secrets", q("read '" + name + "' field '" + key + "' for " + caller + " (" + why + ")"));
    Wiped held{std::move(*value)};
    return json{{"name", name}, {"field", key}, {"value", held.bytes}}.dump(-1, ' ', false,
                                                                            json::error_handler_t::replace);
}

char* copyOut(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace

std::filesystem::path keyFile() {
    return brek::paths::brek_home() / "secrets.key";
}
std::filesystem::path sealedFile() {
    return brek::paths::brek_home() / "secrets.sealed";
}

Where where() {
    return secretServiceAnswers() ? Where::SecretService : Where::SealedFile;
}

Result<void> save(const SecretEntry& in) {
    auto entry = BREK_TRY(normalised(in));
    std::lock_guard lock(s_mutex);
    return where() == Where::SecretService ? keyringSave(entry) : fileSave(entry);
}

Result<void> save(std::string_view name, std::string_view value) {
    return save(SecretEntry{std::string(name), {SecretField{std::string(kMainKey), "Password", std::string(value)}}});
}

Result<void> remove(std::string_view name) {
    const std::string trimmed = brek::text::trim(name);
    std::lock_guard lock(s_mutex);
    if (where() == Where::SealedFile) return fileRemove(trimmed);
    Attributes match;
    match.set("name", trimmed);
    return keyringClear(match, trimmed);
}

Result<std::vector<SecretEntry>> list() {
    std::lock_guard lock(s_mutex);
    return where() == Where::SecretService ? keyringList(std::nullopt) : fileList();
}

namespace {
// The callback's answer for an action and payload; the thread is checked by the caller.
std::string answer(std::string_view action, std::string_view payloadText) {
    const json payload = json::parse(payloadText, nullptr, false);
    if (!payload.is_object()) return errorAnswer("the request is not a JSON object");
    if (action == "list") return listAnswer();
    if (action == "get") return getAnswer(payload);
    return errorAnswer("unknown action '" + std::string(action) + "' (use \"list\" or \"get\")");
}
}  // namespace

void registerWithCore() {
    brek_set_secret_fn(&brekSecretCallback);
}

}  // namespace SecretStore

extern "C" char* brekSecretCallback(const char* action, const char* payload) {
    try {
        // A keyring call can wait on a prompt: never on the thread that draws the window.
        const QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            return SecretStore::copyOut(
                "{\"error\":\"the secret store is not read on the application's main thread\"}");
        return SecretStore::copyOut(SecretStore::answer(action ? action : "", payload ? payload : ""));
    } catch (...) {
        return nullptr;
    }
}
