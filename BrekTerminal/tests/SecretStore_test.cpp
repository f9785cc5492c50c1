// The secret store behind the core's secret callback: entries with fields in a
// real Secret Service (a keyring daemon on a session bus of the test's own),
// and the sealed file in ~/.brek where no bus is set, with its refusals.

#include "SecretStore.h"

#include "brek.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A session bus of the test binary's own with a keyring daemon on it, unlocked
// with an empty password, shared by the binary's tests and stopped at exit.
// The daemon keeps its keyrings in a folder of its own, never the user's.
class KeyringBus {
public:
    static KeyringBus* shared(std::string* why) {
        static KeyringBus bus;
        if (bus.m_address.empty()) *why = bus.m_why;
        return bus.m_address.empty() ? nullptr : &bus;
    }
    const std::string& address() const { return m_address; }

    ~KeyringBus() {
        if (m_pid <= 0) return;
        ::close(m_stdin);  // the script's `cat` ends, it stops the daemon, and the bus goes with it
        for (int i = 0; i < 500 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

private:
    KeyringBus() {
        for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"})
            if (!onPath(program)) {
                m_why = std::string(program) + " is not installed (scripts/deps.apt lists it)";
                return;
            }
        char tmpl[] = "/tmp/brek-keyring-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            m_why = "mkdtemp failed";
            return;
        }
        m_root = tmpl;
        fs::create_directories(m_root / "home" / ".local" / "share");
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);

        // Everything the child needs is built before the fork: it only execs.
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "DISPLAY" || name == "HOME" || name.starts_with("XDG_") || name.starts_with("DBUS_")) continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + (m_root / "home").string());
        env.push_back("XDG_DATA_HOME=" + (m_root / "home" / ".local" / "share").string());
        env.push_back("XDG_RUNTIME_DIR=" + (m_root / "run").string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (m_root / "bus.log").string();
        const char* script =
            "echo | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &"
            " echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null; kill $!; wait";

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            m_why = "pipe failed";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::execle("/usr/bin/env", "env", "dbus-run-session", "--", "sh", "-c", script, static_cast<char*>(nullptr),
                     envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        if (m_pid < 0) {
            ::close(out[0]);
            m_why = "fork failed";
            return;
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.empty()) m_why = "dbus-run-session gave no bus address (see " + log + ")";
        m_address = line;
    }

    fs::path m_root;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_address, m_why;
};

// The core calls from its tool threads; the application's main thread is refused.
json call(const std::string& action, const json& payload) {
    auto answer = std::async(std::launch::async, [&] {
        std::unique_ptr<char, decltype(&std::free)> out(brekSecretCallback(action.c_str(), payload.dump().c_str()),
                                                        &std::free);
        return out ? std::string(out.get()) : std::string();
    });
    return json::parse(answer.get(), nullptr, false);
}

json get(const std::string& name, const std::string& field = {}, const std::string& reason = {}) {
    return call("get", {{"caller", "Session 7"}, {"field", field}, {"name", name}, {"reason", reason}});
}

std::string valueOf(const json& answer) {
    return answer.is_object() && answer.contains("value") ? answer["value"].get<std::string>() : answer.dump();
}

std::string errorOf(const json& answer) {
    return answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>() : answer.dump();
}

SecretEntry login() {
    return {"GitHub deploy",
            {{"", "Username", "ann@example.org"},
             {"", "Customer number", "C-42"},
             {"password", "Password", "hunter2-secret"}}};
}

// What a reader of the list learns: each name with its fields' keys and the main one.
std::string shape(const json& list) {
    std::string out;
    for (const auto& e : list["entries"]) {
        out += e["name"].get<std::string>() + " [" + e["main"].get<std::string>() + "]:";
        for (const auto& f : e["fields"])
            out += " " + f["key"].get<std::string>() + "=" + f["label"].get<std::string>();
        out += "\n";
    }
    return out;
}

// Both stores answer the same reads: the same checks run on each.
void checkSavedEntriesRead(const char* where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(SecretStore::save(login()));
    ASSERT_TRUE(SecretStore::save("openai", "sk-123"));

    const json list = call("list", json::object());
    EXPECT_EQ(list["names"], json({"GitHub deploy", "openai"}));
    EXPECT_EQ(shape(list),
              "GitHub deploy [password]: username=Username customer_number=Customer number password=Password\n"
              "openai [password]: password=Password\n");
    for (const char* value : {"ann@example.org", "C-42", "hunter2-secret", "sk-123"})
        EXPECT_EQ(list.dump().find(value), std::string::npos) << "list shows the value " << value;

    struct Read {
        const char* name;
        const char* field;
        const char* value;
    };
    for (const Read& r : std::initializer_list<Read>{{"GitHub deploy", "", "hunter2-secret"},
                                                     {"GitHub deploy", "username", "ann@example.org"},
                                                     {"GitHub deploy", "Customer number", "C-42"},
                                                     {"GitHub deploy", "customer_number", "C-42"},
                                                     {"  openai ", "", "sk-123"},
                                                     {"openai", "Password", "sk-123"}}) {
        const json answer = get(r.name, r.field);
        EXPECT_EQ(valueOf(answer), r.value) << r.name << " / " << r.field;
    }

    // Saving again replaces the whole entry: a field left out is gone.
    SecretEntry shorter = login();
    shorter.fields.erase(shorter.fields.begin() + 1);
    shorter.fields.back().value = "new-pw";
    ASSERT_TRUE(SecretStore::save(shorter));
    EXPECT_EQ(valueOf(get("GitHub deploy")), "new-pw");
    EXPECT_EQ(errorOf(get("GitHub deploy", "customer number")),
              "the secret 'GitHub deploy' has no field 'customer number' (its fields: username, password)");

    ASSERT_TRUE(SecretStore::remove("openai"));
    EXPECT_EQ(call("list", json::object())["names"], json({"GitHub deploy"}));
    EXPECT_EQ(errorOf(get("openai")), "no secret named 'openai' (see secret { action: \"list\" })");
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SecretKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_bus = KeyringBus::shared(&why);
        if (!m_bus) GTEST_SKIP() << "no keyring for this test: " << why;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str(), 1);
        // The daemon claims its name a moment after the bus is up.
        for (int i = 0; i < 200 && SecretStore::where() != SecretStore::Where::SecretService; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(SecretStore::where(), SecretStore::Where::SecretService);
        // One keyring serves every test of the binary: each starts from an empty store.
        auto entries = SecretStore::list();
        ASSERT_TRUE(entries) << entries.error().message;
        for (const auto& e : *entries) ASSERT_TRUE(SecretStore::remove(e.name));
    }

    KeyringBus* m_bus = nullptr;
};

class SecretFile : public ::testing::Test {
protected:
    void SetUp() override {
        // No session bus: the store must not start one either.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_EQ(SecretStore::where(), SecretStore::Where::SealedFile);
    }
};

}  // namespace

TEST_F(SecretKeyring, EntriesWithFieldsLiveInTheSecretServiceAndAreReadOneFieldAtATime) {
    checkSavedEntriesRead("keyring");
    EXPECT_FALSE(fs::exists(SecretStore::sealedFile()));
    EXPECT_FALSE(fs::exists(SecretStore::keyFile()));

    // The value is in the keyring itself, one item per field, where the desktop's own tools find it.
    if (onPath("secret-tool")) {
        std::unique_ptr<FILE, decltype(&::pclose)> tool(
            ::popen("secret-tool lookup name 'GitHub deploy' field username 2>&1", "r"), &::pclose);
        ASSERT_TRUE(tool);
        char buffer[256] = {};
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, tool.get());
        EXPECT_EQ(std::string(buffer, n), "ann@example.org");
    }
}

TEST_F(SecretFile, WithoutASessionBusEntriesGoToAPrivateSealedFile) {
    checkSavedEntriesRead("sealed file");
    ASSERT_TRUE(fs::exists(SecretStore::sealedFile()));
    EXPECT_EQ(modeOf(SecretStore::keyFile()), 0600u);
    EXPECT_EQ(modeOf(SecretStore::sealedFile()), 0600u);
    EXPECT_EQ(fs::file_size(SecretStore::keyFile()), 32u);
    const std::string sealed = slurp(SecretStore::sealedFile());
    for (const char* clear : {"GitHub", "ann@example.org", "new-pw", "Username"})
        EXPECT_EQ(sealed.find(clear), std::string::npos) << clear << " is in the file in the clear";

    // A file found readable by others is narrowed before it is used.
    ::chmod(SecretStore::sealedFile().c_str(), 0644);
    EXPECT_EQ(valueOf(get("GitHub deploy", "username")), "ann@example.org");
    EXPECT_EQ(modeOf(SecretStore::sealedFile()), 0600u);
}

TEST_F(SecretFile, ADamagedEntryCostsOnlyItselfAndIsKeptThroughLaterSaves) {
    for (const char* name : {"alpha", "beta", "gamma"}) ASSERT_TRUE(SecretStore::save(name, std::string(name) + "-pw"));
    std::string text = slurp(SecretStore::sealedFile());
    const size_t second = text.find('\n') + 1;
    text[second + 30] = text[second + 30] == 'A' ? 'B' : 'A';
    spit(SecretStore::sealedFile(), text);
    const std::string damaged = text.substr(second, text.find('\n', second) - second);

    EXPECT_EQ(call("list", json::object())["names"], json({"alpha", "gamma"}));
    EXPECT_EQ(errorOf(get("beta")), "no secret named 'beta' (see secret { action: \"list\" })");
    ASSERT_TRUE(SecretStore::save("delta", "delta-pw"));
    ASSERT_TRUE(SecretStore::remove("alpha"));
    EXPECT_NE(slurp(SecretStore::sealedFile()).find(damaged), std::string::npos) << "the damaged entry was dropped";
    EXPECT_EQ(valueOf(get("gamma")), "gamma-pw");
    EXPECT_EQ(valueOf(get("delta")), "delta-pw");
}

TEST_F(SecretFile, AFileThatDoesNotOpenIsRefusedAndLeftAsItIs) {
    struct Damage {
        const char* what;
        std::function<void()> apply;
        const char* refusal;
        bool keyComesBack;  // putting the original key back restores every entry
    };
    const fs::path key = SecretStore::keyFile();
    const std::vector<Damage> cases = {
        {"another computer's key", [&] { spit(key, std::string(32, 'k')); }, "does not open with this computer's key",
         true},
        {"the key missing", [&] { fs::remove(key); }, "is missing; put the key back", true},
        {"the key cut short", [&] { spit(key, "short"); }, "is damaged", true},
        {"a file of garbage", [] { spit(SecretStore::sealedFile(), "not sealed at all\n"); },
         "does not open with this computer's key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(SecretStore::sealedFile());
        fs::remove(key);
        ASSERT_TRUE(SecretStore::save("alpha", "alpha-pw"));
        ASSERT_TRUE(SecretStore::save(login()));
        const std::string goodKey = slurp(key);
        c.apply();
        const std::string before = slurp(SecretStore::sealedFile());
        const bool keyThere = fs::exists(key);

        EXPECT_NE(errorOf(call("list", json::object())).find(c.refusal), std::string::npos);
        EXPECT_NE(errorOf(get("alpha")).find(c.refusal), std::string::npos);
        auto saved = SecretStore::save("beta", "beta-pw");
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().message.find(c.refusal), std::string::npos) << saved.error().message;
        EXPECT_FALSE(SecretStore::remove("alpha"));
        EXPECT_EQ(slurp(SecretStore::sealedFile()), before);
        EXPECT_EQ(fs::exists(key), keyThere) << "a key was made or removed";

        if (c.keyComesBack) {
            spit(key, goodKey);
            EXPECT_EQ(call("list", json::object())["names"], json({"GitHub deploy", "alpha"}));
            EXPECT_EQ(valueOf(get("GitHub deploy", "username")), "ann@example.org");
        }
    }
}

TEST_F(SecretFile, BadRequestsAreAnsweredWithAnError) {
    ASSERT_TRUE(SecretStore::save(login()));
    struct Case {
        const char* action;
        std::string payload;
        const char* error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"get", R"({"name":"nope"})", "no secret named 'nope' (see secret { action: \"list\" })"},
             {"get", R"({"name":"   ","field":"username"})", "missing 'name' (see secret { action: \"list\" })"},
             {"get", R"({"name":"GitHub deploy","field":"pin"})",
              "the secret 'GitHub deploy' has no field 'pin' (its fields: username, customer_number, password)"},
             {"delete", R"({"name":"GitHub deploy"})", "unknown action 'delete' (use \"list\" or \"get\")"},
             {"get", "not json", "the request is not a JSON object"},
             {"get", R"(["GitHub deploy"])", "the request is not a JSON object"},
         }) {
        auto answer = std::async(std::launch::async, [&] {
            std::unique_ptr<char, decltype(&std::free)> out(brekSecretCallback(c.action, c.payload.c_str()),
                                                            &std::free);
            return json::parse(out.get());
        });
        EXPECT_EQ(errorOf(answer.get()), c.error) << c.action << " " << c.payload;
    }

    // The main thread draws the window; a read there (which may wait on a keyring prompt) is refused.
    std::unique_ptr<char, decltype(&std::free)> onMain(brekSecretCallback("list", "{}"), &std::free);
    EXPECT_EQ(errorOf(json::parse(onMain.get())), "the secret store is not read on the application's main thread");

    // Saving what cannot be read back is refused before anything is kept.
    EXPECT_FALSE(SecretStore::save("  ", "x"));
    EXPECT_FALSE(SecretStore::save(SecretEntry{"twice", {{"pin", "", "1"}, {"", "PIN", "2"}}}));
    EXPECT_FALSE(SecretStore::save(SecretEntry{"empty", {}}));
    EXPECT_FALSE(SecretStore::save("nul", std::string("a\0b", 3)));
    EXPECT_EQ(call("list", json::object())["names"], json({"GitHub deploy"}));
}

TEST_F(SecretFile, EachReadIsLoggedWithNameCallerAndReasonNeverTheValue) {
    ASSERT_TRUE(SecretStore::save(login()));
    brek::testing::LogCapture log;
    EXPECT_EQ(valueOf(get("GitHub deploy", "username", "deploy to Vercel")), "ann@example.org");
    EXPECT_EQ(
        valueOf(call("get",
                     {{"caller", "Brek (Gmail inbox)"}, {"name", "GitHub deploy"}, {"reason", "Gmail inbox login"}})),
        "hunter2-secret");
    EXPECT_FALSE(get("missing", "", "just looking").contains("value"));
    (void)call("list", json::object());

    EXPECT_TRUE(log.contains("read 'GitHub deploy' field 'username' for Session 7 (deploy to Vercel)"));
    EXPECT_TRUE(log.contains("read 'GitHub deploy' field 'password' for Brek (Gmail inbox) (Gmail inbox login)"));
    EXPECT_TRUE(log.contains("read of 'missing' for Session 7 (just looking) failed"));
    for (const auto& line : log.lines())
        for (const char* value : {"ann@example.org", "hunter2-secret", "C-42"})
            EXPECT_EQ(line.find(value), std::string::npos) << line;
}

TEST_F(SecretFile, TheCoreListsThroughTheRegisteredCallback) {
    ASSERT_TRUE(SecretStore::save(login()));
    SecretStore::registerWithCore();
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"secret","arguments":{"action":"list"}}})";
    auto reply = std::async(std::launch::async, [&] {
        std::unique_ptr<char, decltype(&brek_free_string)> out(brek_mcp_handle(request.c_str()), &brek_free_string);
        return json::parse(out ? out.get() : "null", nullptr, false);
    }).get();
    brek_set_secret_fn(nullptr);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(reply["result"].value("isError", false)) << reply.dump();
    const json list = json::parse(reply["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_EQ(list["names"], json({"GitHub deploy"}));
    EXPECT_EQ(reply.dump().find("hunter2-secret"), std::string::npos);
}
