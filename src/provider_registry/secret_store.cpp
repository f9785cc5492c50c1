#include "provider_registry/secret_store.h"

#include "base/base64.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

namespace brek::secret_store {

namespace fs = std::filesystem;

namespace {

constexpr auto kToolLimit = std::chrono::seconds(30);
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// One file-store change at a time in this process: the read-change-write of
// the sealed file must not interleave.
std::mutex g_file_mutex;

bool on_path(const char* program) {
    auto path = env::value("PATH");
    if (!path) return false;
    size_t start = 0;
    while (start <= path->size()) {
        const size_t colon = path->find(':', start);
        const std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

Result<process::Output> secret_tool(std::initializer_list<std::string_view> args, std::string_view input) {
    process::Command command("secret-tool");
    command.add_args(args);
    auto ran = process::run(command, input, process::Deadline::after(kToolLimit), 1024 * 1024);
    if (!ran) return fail("run secret-tool: " + ran.error().text());
    return *ran;
}

// ---- the sealed file --------------------------------------------------------

fs::path key_path() {
    return paths::brek_home() / "secrets.key";
}
fs::path store_path() {
    return paths::brek_home() / "secrets.json";
}

std::string item_name(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
}

// The key file: made once with O_EXCL, 0600; one that others can read is refused.
Result<std::string> file_key(bool create) {
    const fs::path path = key_path();
    BREK_TRY_VOID(paths::create_folders(path.parent_path()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.open()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                (st.st_mode & 077) != 0)
                return fail("secret key file " + path.string() + " must be a private file of this user");
            std::string key(kKeyBytes, '\0');
            if (::read(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()))
                return fail("secret key file " + path.string() + " is damaged");
            return key;
        }
        if (errno != ENOENT || !create) return fail("secret key file: " + system_text(errno));
        std::string key(kKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
            return fail("secret key file: no random bytes");
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.open()) {
            if (errno == EEXIST) continue;  // another process made it first: read theirs
            return fail("secret key file: " + system_text(errno));
        }
        if (!write_all(out.get(), key) || ::fsync(out.get()) != 0)
            return fail("secret key file: " + system_text(errno));
        return key;
    }
    return fail("secret key file: cannot be created");
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> seal(const std::string& key, std::string_view name, std::string_view plain) {
    std::string nonce(kNonceBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
        return fail("secret store: no random bytes");
    CipherCtx c;
    std::string out(plain.size(), '\0');
    std::string tag(kTagBytes, '\0');
    int len = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
    // The item's name is bound to its secret: a sealed value moved to another item does not open.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, nullptr, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
        return fail("secret store: encryption failed");
    return base64::encode(nonce + out + tag);
}

Result<std::string> open_sealed(const std::string& key, std::string_view name, std::string_view sealed) {
    auto raw = base64::decode(sealed);
    if (!raw || raw->size() < kNonceBytes + kTagBytes) return fail("secret store: damaged item");
    const std::string nonce = raw->substr(0, kNonceBytes);
    std::string tag = raw->substr(raw->size() - kTagBytes);
    const std::string body = raw->substr(kNonceBytes, raw->size() - kNonceBytes - kTagBytes);
    CipherCtx c;
    std::string out(body.size(), '\0');
    int len = 0;
    if (!c.ctx ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, nullptr, &len) != 1)
        return fail("secret store: item does not open with this key");
    return out;
}

Result<nlohmann::json> read_items() {
    auto bytes = paths::read_file(store_path(), 16 * 1024 * 1024);
    if (!bytes) {
        if (bytes.error() == ENOENT) return nlohmann::json::object();
        return fail("secret store: " + system_text(bytes.error()));
    }
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) return fail("secret store: " + store_path().string() + " is damaged");
    return std::move(*doc);
}

Result<void> write_items(const nlohmann::json& items) {
    const std::string text = BREK_TRY(json::dump(items));
    return paths::write_atomic(store_path(), text, 0600);
}

}  // namespace

Backend backend() {
    if (env::value("DBUS_SESSION_BUS_ADDRESS") && on_path("secret-tool")) return Backend::SecretService;
    return Backend::File;
}

Result<void> store(std::string_view service, std::string_view account, std::string_view secret) {
    if (backend() == Backend::SecretService) {
        auto ran = BREK_TRY(secret_tool(
            {"store", "--label", "brek " + std::string(service), "service", service, "account", account}, secret));
        if (!ran.success()) return fail("keychain write failed: " + text::trim(text::utf8_lossy(ran.stderr_bytes)));
        return {};
    }
    std::lock_guard lock(g_file_mutex);
    auto stored = [&]() -> Result<void> {
        const std::string key = BREK_TRY(file_key(true));
        nlohmann::json items = BREK_TRY(read_items());
        const std::string name = item_name(service, account);
        items[name] = BREK_TRY(seal(key, name, secret));
        return write_items(items);
    }();
    if (!stored) return fail("keychain write failed: " + stored.error().message);
    return {};
}

Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) {
    if (backend() == Backend::SecretService) {
        auto ran = BREK_TRY(secret_tool({"lookup", "service", service, "account", account}, ""));
        if (!ran.success() || ran.stdout_bytes.empty()) return std::optional<std::string>();
        return std::optional<std::string>(text::utf8_lossy(ran.stdout_bytes));
    }
    std::lock_guard lock(g_file_mutex);
    nlohmann::json items = BREK_TRY(read_items());
    const std::string name = item_name(service, account);
    auto it = items.find(name);
    if (it == items.end() || !it->is_string()) return std::optional<std::string>();
    const std::string key = BREK_TRY(file_key(false));
    return std::optional<std::string>(BREK_TRY(open_sealed(key, name, it->get<std::string>())));
}

Result<void> erase(std::string_view service, std::string_view account) {
    if (backend() == Backend::SecretService) {
        BREK_TRY(secret_tool({"clear", "service", service, "account", account}, ""));
        return {};
    }
    std::lock_guard lock(g_file_mutex);
    nlohmann::json items = BREK_TRY(read_items());
    if (items.erase(item_name(service, account)) == 0) return {};
    return write_items(items);
}

}  // namespace brek::secret_store
