// The provider list in ~/.brek/providers.json and the keys it refers to: the
// file never holds a key, a damaged file is never rewritten from nothing, and
// keys go to the secret store (the sealed file, or the Secret Service through
// a stand-in secret-tool that records how it was called).

#include "provider_registry/provider_registry.h"
#include "provider_registry/secret_store.h"

#include "tests/support/home_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brek::provider_registry {
namespace {

namespace fs = std::filesystem;
using namespace brek::testing;

// The key a reference resolves to ("<none>" when it needs none, the error text on failure).
std::string key_of(const ProviderEntry& entry) {
    auto got = resolve_key(entry);
    if (!got) return "error: " + got.error().message;
    return got->value_or("<none>");
}

TEST(ProviderRegistry, AddKeepsOneEntryPerNameAndTheFirstDefault) {
    ASSERT_TRUE(add("local", "http://127.0.0.1:8080/v1//", "qwen", std::nullopt, std::string("env:LOCAL_KEY")));
    ASSERT_TRUE(add("other", "///", "m", std::nullopt, std::nullopt));
    EXPECT_EQ(slurp(file_path()),
              "{\n"
              "  \"default\": \"local\",\n"
              "  \"providers\": [\n"
              "    {\n"
              "      \"name\": \"local\",\n"
              "      \"base_url\": \"http://127.0.0.1:8080/v1\",\n"
              "      \"model\": \"qwen\",\n"
              "      \"api_key_ref\": \"env:LOCAL_KEY\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"other\",\n"
              "      \"base_url\": \"\",\n"
              "      \"model\": \"m\",\n"
              "      \"api_key_ref\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(mode_of(file_path()), 0600u);
    ASSERT_TRUE(add("local", "http://x", "new", std::nullopt, std::nullopt));
    auto all = list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], (ProviderEntry{"local", "http://x", "new", ""}));
    EXPECT_EQ(default_provider()->name, "local");
    EXPECT_EQ(add("", "x", "y", std::nullopt, std::nullopt).error().message, "provider name is required");
}

TEST(ProviderRegistry, RemoveAndDefault) {
    // On a fresh home, removing an unknown name writes an empty registry.
    EXPECT_EQ(remove("ghost"), false);
    EXPECT_EQ(slurp(file_path()), "{\n  \"default\": null,\n  \"providers\": []\n}");

    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(add(n, "u", "m", std::nullopt, std::nullopt));
    EXPECT_EQ(remove("a"), true);
    EXPECT_EQ(load_file().default_name, "b");
    EXPECT_EQ(set_default(std::string("zz")).error().message, "no provider named 'zz'");
    EXPECT_EQ(load_file().default_name, "b");
    ASSERT_TRUE(set_default(std::nullopt));
    EXPECT_NE(slurp(file_path()).find("\"default\": null"), std::string::npos);
    EXPECT_EQ(default_provider()->name, "b");
    // A default naming no entry gives the first entry.
    put(file_path(), R"({"default":"gone","providers":[{"name":"c","base_url":"u","model":"m"}]})");
    EXPECT_EQ(default_provider()->name, "c");
    EXPECT_EQ(get("c")->api_key_ref, "");
    // Removing the last entry while the default names another leaves that default as it is.
    ASSERT_EQ(remove("c"), true);
    EXPECT_EQ(load_file().default_name, "gone");
    EXPECT_FALSE(default_provider());
}

TEST(ProviderRegistry, DamagedFilesReadEmptyAndAreNotOverwritten) {
    for (const char* text : {
             R"({"default":null,"providers":[],})",
             R"({"providers":[{"name":"a","base_url":"u"}]})",
             R"({"providers":[{"name":"a","name":"b","base_url":"u","model":"m"}]})",
             R"({"default":3})",
         }) {
        put(file_path(), text);
        EXPECT_TRUE(list().empty()) << text;
        EXPECT_FALSE(default_provider()) << text;
        auto refused = add("new", "u", "m", std::nullopt, std::nullopt);
        ASSERT_FALSE(refused) << text;
        EXPECT_NE(refused.error().message.find("fix or remove it first"), std::string::npos);
        EXPECT_FALSE(remove("a"));
        EXPECT_FALSE(set_default(std::nullopt));
        EXPECT_EQ(slurp(file_path()), text);
    }
}

TEST(ProviderRegistry, KeysGoOnlyToTheSecretStore) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(secret_store::backend(), secret_store::Backend::File);
    const std::string key = "sk-test-0123456789";
    auto entry = add("hosted", "https://api.example", "m", key, std::string("env:IGNORED"));
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->api_key_ref, "brek-provider-hosted");
    EXPECT_EQ(slurp(file_path()).find(key), std::string::npos);
    for (const auto& f : fs::directory_iterator(home_dir() / ".brek")) {
        EXPECT_EQ(slurp(f.path()).find(key), std::string::npos) << f.path();
        EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
    }
    EXPECT_EQ(key_of(*entry), key);

    // Removing a provider whose key is elsewhere touches no secret item.
    ASSERT_TRUE(add("envy", "u", "m", std::nullopt, std::string("brek-provider-hosted")));
    ASSERT_EQ(remove("envy"), true);
    EXPECT_EQ(key_of(*entry), key);
    ASSERT_EQ(remove("hosted"), true);
    EXPECT_EQ(resolve_key(*entry).error().message,
              "no keychain key for service 'brek-provider-hosted' (add one with `brek-agent provider add`)");

    // A sealed value does not open under another item's name.
    ASSERT_TRUE(secret_store::store("s1", "brek", "one"));
    auto items = slurp(home_dir() / ".brek" / "secrets.json");
    const auto at = items.find("s1\\nbrek");
    ASSERT_NE(at, std::string::npos);
    items.replace(at, 2, "s2");
    put(home_dir() / ".brek" / "secrets.json", items);
    EXPECT_FALSE(secret_store::lookup("s2", "brek"));
}

TEST(ProviderRegistry, KeyReferences) {
    struct Case {
        const char* ref;
        const char* variable;                                           // set to "value" when not null
        std::variant<std::monostate, std::string, const char*> expect;  // none, key, error
    };
    const Case cases[] = {
        {"", nullptr, std::monostate{}},
        {"   ", nullptr, std::monostate{}},
        {"  env:TEST_PROVIDER_KEY  ", "TEST_PROVIDER_KEY", std::string(" padded value ")},
        {"env:TEST_PROVIDER_UNSET", nullptr, "env var 'TEST_PROVIDER_UNSET' (from api_key_ref) is unset or empty"},
        {"ENV:TEST_PROVIDER_KEY", "TEST_PROVIDER_KEY",
         "no keychain key for service 'ENV:TEST_PROVIDER_KEY' (add one with `brek-agent provider add`)"},
    };
    for (const auto& c : cases) {
        ::unsetenv("TEST_PROVIDER_UNSET");
        if (c.variable) ::setenv(c.variable, " padded value ", 1);
        auto got = resolve_key(ProviderEntry{"p", "u", "m", c.ref});
        if (std::holds_alternative<std::monostate>(c.expect)) {
            ASSERT_TRUE(got) << c.ref;
            EXPECT_FALSE(got->has_value()) << c.ref;
        } else if (auto* key = std::get_if<std::string>(&c.expect)) {
            ASSERT_TRUE(got) << c.ref;
            EXPECT_EQ(got->value_or("<none>"), *key) << c.ref;
        } else {
            ASSERT_FALSE(got) << c.ref;
            EXPECT_EQ(got.error().message, std::get<const char*>(c.expect));
        }
        if (c.variable) ::unsetenv(c.variable);
    }
}

TEST(ProviderRegistry, SecretServiceGetsTheKeyOnStandardInputOnly) {
    // A stand-in secret-tool keeping items in a folder and recording its arguments.
    const fs::path bin = home_dir() / "bin";
    put(bin / "secret-tool",
        "#!/usr/bin/env python3\n"
        "import os, sys, pathlib\n"
        "home = pathlib.Path(os.environ['HOME'])\n"
        "(home / 'args.log').open('a').write(' '.join(sys.argv[1:]) + '\\n')\n"
        "a = sys.argv[1:]\n"
        "def item(rest):\n"
        "    d = dict(zip(rest[0::2], rest[1::2]))\n"
        "    return home / ('item-' + d['service'] + '-' + d['account'])\n"
        "if a[0] == 'store':\n"
        "    if any('deny' in x for x in a): sys.stderr.write('  locked collection \\n'); sys.exit(1)\n"
        "    item(a[3:]).write_text(sys.stdin.read())\n"
        "elif a[0] == 'lookup':\n"
        "    p = item(a[1:])\n"
        "    if not p.exists(): sys.exit(1)\n"
        "    sys.stdout.write(p.read_text())\n"
        "elif a[0] == 'clear':\n"
        "    p = item(a[1:])\n"
        "    if p.exists(): p.unlink()\n");
    fs::permissions(bin / "secret-tool", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ASSERT_EQ(secret_store::backend(), secret_store::Backend::SecretService);

    const std::string key = "sk-live-secret";
    auto entry = add("svc", "u", "m", key, std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(key_of(*entry), key);
    const std::string args = slurp(home_dir() / "args.log");
    EXPECT_EQ(args.find(key), std::string::npos);
    EXPECT_NE(args.find("service brek-provider-svc account brek"), std::string::npos);
    EXPECT_EQ(add("deny", "u", "m", std::string("k"), std::nullopt).error().message,
              "keychain write failed: locked collection");
    EXPECT_FALSE(get("deny"));
    ASSERT_EQ(remove("svc"), true);
    EXPECT_FALSE(fs::exists(home_dir() / "item-brek-provider-svc-brek"));

    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace brek::provider_registry
