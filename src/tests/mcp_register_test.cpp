// The tool endpoint written into the agents' own configuration files, the
// trust records, the guarded edit under races and outside writers, and the
// content-addressed launcher store.

#include "mcp_register/mcp_register.h"
#include "mcp_register/owned_files.h"

#include "tests/support/home_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace brek::mcp_register {
namespace {

namespace fs = std::filesystem;
using namespace brek::testing;
using json = nlohmann::json;

const std::string kClaudeEntry =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"brek-terminal\": {\n"
    "      \"headers\": {\n"
    "        \"X-Brek-Session-Id\": \"${BREK_SESSION_ID:-}\"\n"
    "      },\n"
    "      \"type\": \"http\",\n"
    "      \"url\": \"http://127.0.0.1:54322/mcp\"\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST(McpRegister, ClaudeEntryIsWrittenOnceAndOtherSettingsStay) {
    const fs::path file = home_dir() / ".claude.json";
    ASSERT_EQ(register_server(home_dir(), "claude", 54322, std::nullopt), false);
    EXPECT_EQ(slurp(file), kClaudeEntry);
    EXPECT_EQ(register_server(home_dir(), "claude", 54322, std::nullopt), true);
    EXPECT_EQ(is_registered(home_dir(), "claude", 54322, std::nullopt), true);
    EXPECT_EQ(is_registered(home_dir(), "claude", 54323, std::nullopt), false);

    // Other servers and settings stay; a differing entry is replaced whole; keys come out sorted.
    put(file,
        R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"brek-terminal":{"type":"http","url":"old","extra":true}},"alpha":[1,2]})");
    ASSERT_EQ(register_server(home_dir(), "claude", 54322, std::nullopt), false);
    const std::string text = slurp(file);
    auto doc = json::parse(text);
    EXPECT_EQ(doc["zeta"], 1);
    EXPECT_EQ(doc["alpha"], json::array({1, 2}));
    EXPECT_EQ(doc["mcpServers"]["other"]["command"], "x");
    EXPECT_FALSE(doc["mcpServers"]["brek-terminal"].contains("extra"));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"mcpServers\""));
    EXPECT_LT(text.find("\"mcpServers\""), text.find("\"zeta\""));
    EXPECT_EQ(text, doc.dump(2) + "\n");
}

TEST(McpRegister, JsonFilesThatCannotBeAccountedForArePreserved) {
    struct Case {
        const char* client;
        const char* content;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {"claude", "", "invalid Claude configuration; preserved"},
        {"claude", "{\"a\":1,}", "invalid Claude configuration; preserved"},
        {"claude", "{\"a\":1,\"a\":2}", "invalid Claude configuration; preserved"},
        {"claude", "[1]", "invalid Claude configuration structure; preserved"},
        {"claude", "{\"mcpServers\":[]}", "invalid Claude configuration structure; preserved"},
        {"agy", "{", "invalid agy MCP configuration; preserved"},
        {"agy", "{\"mcpServers\":\"x\"}", "invalid agy MCP configuration structure; preserved"},
        {"agy", " \n\t\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const fs::path file = *config_path(home_dir(), c.client);
        put(file, c.content);
        auto result = register_server(home_dir(), c.client, 7000, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(result) << c.content;
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(slurp(file), c.content);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            auto doc = json::parse(slurp(file));
            EXPECT_EQ(doc["mcpServers"]["brek-terminal"]["command"],
                      (home_dir() / ".brek-connectivity-client/current/brek-communication").string());
            EXPECT_EQ(doc["mcpServers"]["brek-terminal"]["args"],
                      json::array({"--port", "7000", "bridge", "--timeout", "600"}));
        }
    }
    EXPECT_EQ(register_server(home_dir(), "cursor", 7000, std::nullopt).error().message, "unknown MCP client");
    EXPECT_EQ(register_server(home_dir(), "claude", 0, std::nullopt).error().message, "invalid MCP port");
}

TEST(McpRegister, LinkedFifoAndForeignFilesAreRefusedUntouched) {
    const fs::path file = home_dir() / ".claude.json";
    const fs::path target = home_dir() / "real.json";
    put(target, "{}");
    fs::create_symlink(target, file);
    auto linked = register_server(home_dir(), "claude", 1, std::nullopt);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message.find("cannot open"), std::string::npos);
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_TRUE(fs::is_symlink(file));
    fs::remove(file);

    // A named pipe must not block the call.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(register_server(home_dir(), "claude", 1, std::nullopt).error().message,
              "configuration must be an owned regular file within the size limit");
    fs::remove(file);

    // The parent of a configuration file must be a real folder, not a link to one.
    fs::create_directories(home_dir() / "elsewhere");
    fs::create_directory_symlink(home_dir() / "elsewhere", home_dir() / ".codex");
    EXPECT_EQ(register_server(home_dir(), "codex", 1, std::nullopt).error().message,
              "configuration parent must be an owned real directory");
    EXPECT_TRUE(fs::is_empty(home_dir() / "elsewhere"));
}

TEST(McpRegister, OwnedReadSizeLimit) {
    const fs::path file = home_dir() / "big";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(kOwnedLimit, 'x');
    }
    auto read = read_owned(file);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->bytes.size(), kOwnedLimit);
    std::ofstream(file, std::ios::binary | std::ios::app) << "y";
    EXPECT_EQ(read_owned(file).error().message, "configuration must be an owned regular file within the size limit");
    EXPECT_FALSE(read_owned(home_dir() / "missing")->has_value());
}

std::string codex_table(const std::string& headers, uint16_t port = 54322) {
    return "[mcp_servers.brek-terminal]\nurl = \"http://127.0.0.1:" + std::to_string(port) +
           "/mcp\"\nhttp_headers = { " + headers +
           " }\nenv_http_headers = { \"X-Brek-Session-Id\" = \"BREK_SESSION_ID\" }\n";
}

TEST(McpRegister, CodexTextMerge) {
    const std::string bare = codex_table("");
    const std::string tok = codex_table("\"Authorization\" = \"Bearer t\\\"k\"");
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> token;
        std::variant<std::string, std::monostate, const char*> expect;  // new text, unchanged, or error
    };
    const char* kCustom = "custom Brek MCP settings require explicit merge; configuration preserved";
    const char* kDup = "custom/duplicate Brek TOML sections require explicit merge; configuration preserved";
    const char* kMulti = "multiline TOML needs explicit registration; existing configuration was preserved";
    const Case cases[] = {
        {std::nullopt, std::nullopt, "\n\n" + bare},
        {"", std::nullopt, "\n\n" + bare},
        {std::nullopt, "t\"k", "\n\n" + tok},
        {"a = 1\n\n" + tok, "t\"k", std::monostate{}},
        // Another token: the old table goes, the new one is appended after one blank line.
        {"a = 1\n\n" + tok + "\n[other]\nb = 2\n", "new",
         "a = 1\n\n[other]\nb = 2\n\n" + codex_table("\"Authorization\" = \"Bearer new\"")},
        // Our own keys, blanks and comments inside the old table are dropped; tables around it keep their order.
        {"[a]\nx=1\n[ mcp_servers . \"brek-terminal\" ]  # ours\nurl = \"old\"\n# note\n\nhttp_headers = "
         "{}\n[b]\ny=2\n",
         std::nullopt, "[a]\nx=1\n[b]\ny=2\n\n" + bare},
        {"[mcp_servers.'brek-terminal']\r\nurl = \"x\"\r\n", std::nullopt, "\n\n" + bare},
        {"[mcp_servers.brek-terminal]\nstartup_timeout_sec = 30\n", std::nullopt, kCustom},
        {"[mcp_servers.brek-terminal]\n[mcp_servers.brek-terminal]\n", std::nullopt, kDup},
        {"[mcp_servers.brek-terminal.env]\nA = \"b\"\n", std::nullopt, kDup},
        {"[x]\ns = \"\"\"\nmulti\n\"\"\"\n", std::nullopt, kMulti},
        {"s = '''x'''\n" + bare, std::nullopt, std::monostate{}},
        {std::string("bad \xff\n"), std::nullopt, "Codex configuration is not UTF-8; preserved"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> before;
        if (c.before) before = *c.before;
        auto got = updated(before, "codex", 54322, c.token, home_dir());
        const std::string where = c.before.value_or("<absent>");
        if (auto* text = std::get_if<std::string>(&c.expect)) {
            ASSERT_TRUE(got) << where << got.error().message;
            ASSERT_TRUE(got->has_value()) << where;
            EXPECT_EQ(**got, *text) << where;
        } else if (std::holds_alternative<std::monostate>(c.expect)) {
            ASSERT_TRUE(got) << where << got.error().message;
            EXPECT_FALSE(got->has_value()) << where;
        } else {
            ASSERT_FALSE(got) << where;
            EXPECT_EQ(got.error().message, std::get<const char*>(c.expect)) << where;
        }
    }
}

TEST(McpRegister, CodexFileHoldingTheTokenIsKeptPrivate) {
    const fs::path file = home_dir() / ".codex" / "config.toml";
    put(file, "model = \"x\"\n");
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(register_server(home_dir(), "codex", 9, std::string("secret")), false);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(is_registered(home_dir(), "codex", 9, std::string("secret")), true);
    EXPECT_EQ(is_registered(home_dir(), "codex", 9, std::string("other")), false);
    // The lock file lies beside it, private.
    EXPECT_EQ(mode_of(home_dir() / ".codex" / "config.toml.brek-mcp.lock"), 0600u);
    // No temporary file stays behind.
    for (const auto& entry : fs::directory_iterator(home_dir() / ".codex"))
        EXPECT_EQ(entry.path().filename().string().find(".brek-mcp-"), std::string::npos);
}

TEST(McpRegister, TrustRecords) {
    const fs::path project = home_dir() / "proj";
    fs::create_directories(project);
    const fs::path codex = home_dir() / ".codex" / "config.toml";

    // The separator before the new table depends on how the text ends.
    const std::string header = "[projects.\"" + project.string() + "\"]\ntrust_level = \"trusted\"\n";
    for (const auto& [before, sep] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"a = 1", "\n\n"}, {"a = 1\n", "\n"}, {"a = 1\n\n", ""}}) {
        put(codex, before);
        ASSERT_EQ(trust_folder(home_dir(), "codex", project.string()), false);
        EXPECT_EQ(slurp(codex), before + sep + header);
    }
    put(codex, "  [projects.\"" + project.string() + "\"]  \r\ntrust_level = \"untrusted\"\n");
    EXPECT_EQ(trust_folder(home_dir(), "codex", project.string()), true);

    // Claude: onboarding missing alone is enough to write.
    const fs::path claude = home_dir() / ".claude.json";
    put(claude, json{{"projects", {{project.string(), {{"hasTrustDialogAccepted", true}}}}}}.dump());
    EXPECT_EQ(trust_folder(home_dir(), "claude", project.string()), false);
    auto doc = json::parse(slurp(claude));
    EXPECT_EQ(doc["hasCompletedOnboarding"], true);
    EXPECT_EQ(doc["projects"][project.string()]["hasTrustDialogAccepted"], true);
    EXPECT_EQ(trust_folder(home_dir(), "claude", project.string()), true);
    put(claude, R"({"projects":[]})");
    EXPECT_EQ(trust_folder(home_dir(), "claude", project.string()).error().message,
              "invalid Claude configuration structure; preserved");

    EXPECT_EQ(trust_folder(home_dir(), "agy", project.string()).error().message, "unknown MCP client");
    EXPECT_EQ(trust_folder(home_dir(), "claude", "proj").error().message, "folder must be an absolute path");
    EXPECT_EQ(trust_folder(home_dir(), "claude", "").error().message, "folder must be an absolute path");
}

TEST(McpRegister, TrustIsRefusedForFoldersTheUserCannotHavePicked) {
    fs::create_directories(home_dir() / "proj");
    fs::create_directory_symlink(home_dir() / "proj", home_dir() / "link");
    // A folder of another user (only root can make one; otherwise /usr stands in, which root also owns).
    fs::create_directories(home_dir() / "theirs");
    const bool chowned = ::chown((home_dir() / "theirs").c_str(), 65534, 65534) == 0;
    const fs::path foreign = chowned ? home_dir() / "theirs" : fs::path("/usr");
    const fs::path claude = home_dir() / ".claude.json";
    put(claude, "{}");
    for (const std::string folder :
         {std::string("/"), home_dir().string(), (home_dir() / "missing").string(), (home_dir() / "link").string(),
          (home_dir() / "proj/../proj").string(), foreign.string()}) {
        auto result = trust_folder(home_dir(), "claude", folder);
        ASSERT_FALSE(result) << folder;
        EXPECT_NE(result.error().message.find("existing folder of yours"), std::string::npos) << folder;
    }
    EXPECT_EQ(slurp(claude), "{}");
}

TEST(McpRegister, EightRacingRegistrationsLeaveOneValidEntry) {
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = register_server(home_dir(), "codex", 4242, std::string("tok"));
            if (!r)
                ++failed;
            else if (!*r)
                ++written;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(written.load(), 1);
    const std::string text = slurp(home_dir() / ".codex" / "config.toml");
    EXPECT_EQ(text, "\n\n" + codex_table("\"Authorization\" = \"Bearer tok\"", 4242));
}

TEST(McpRegister, CommitRefusesAFileChangedSinceItWasRead) {
    const fs::path file = home_dir() / "cfg.json";
    put(file, "old");
    auto before = read_owned(file);
    ASSERT_TRUE(before && *before);
    // Another program rewrites it (new inode) between our read and our commit.
    put(home_dir() / "other", "newer");
    fs::rename(home_dir() / "other", file);
    const fs::path temp = temp_name(home_dir(), ".brek-mcp-");
    auto done = commit(temp, "ours", *before, file, home_dir());
    ::unlink(temp.c_str());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "configuration changed before commit; preserved newer contents");
    EXPECT_EQ(slurp(file), "newer");
    // A file that appeared where none was read is not replaced either.
    const fs::path fresh = home_dir() / "fresh";
    put(fresh, "appeared");
    const fs::path temp2 = temp_name(home_dir(), ".brek-mcp-");
    EXPECT_FALSE(commit(temp2, "ours", std::nullopt, fresh, home_dir()));
    ::unlink(temp2.c_str());
    EXPECT_EQ(slurp(fresh), "appeared");
}

TEST(McpRegister, KilledBetweenTemporaryWriteAndRenameLeavesTheOldFileWhole) {
    const fs::path file = home_dir() / ".claude.json";
    put(file, "{\"keep\": true}");
    const pid_t child = ::fork();
    if (child == 0) {
        // The writer dies after its temporary file is complete, before the rename.
        const fs::path temp = temp_name(home_dir(), ".brek-mcp-");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        (void)!::write(fd, "{\"half", 6);
        ::fsync(fd);
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(slurp(file), "{\"keep\": true}");
    // The next registration works over the old file and leaves the stale temporary alone.
    ASSERT_EQ(register_server(home_dir(), "claude", 5, std::nullopt), false);
    EXPECT_EQ(json::parse(slurp(file))["keep"], true);
}

TEST(McpRegister, LockRefusesAForeignModeAndGivesUpAfterThreeSeconds) {
    const fs::path path = home_dir() / "x.lock";
    put(path, "");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(lock(path).error().message, "unsafe registration lock");
    ::chmod(path.c_str(), 0600);

    // Another process holds it for five seconds.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::sleep(5);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    auto held = lock(path);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "registration lock deadline exceeded");
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

const std::string kSource = "#!/usr/bin/env python3\nprint('hi')\n";

TEST(LauncherStore, InstallsOnceAndSwitchesCurrentOnChange) {
    const fs::path base = home_dir() / ".brek-connectivity-client";
    auto first = install_client(home_dir(), kSource);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, base / "current" / "brek-communication");
    EXPECT_EQ(slurp(*first), kSource);
    EXPECT_EQ(mode_of(base), 0700u);
    const std::string old_target = fs::read_symlink(base / "current").string();
    EXPECT_EQ(old_target.size(), 64u);
    EXPECT_EQ(mode_of(base / old_target / "brek-communication"), 0500u);

    const auto stamp = fs::last_write_time(base / old_target / "brek-communication");
    EXPECT_EQ(install_client(home_dir(), kSource), *first);
    EXPECT_EQ(fs::last_write_time(base / old_target / "brek-communication"), stamp);

    const std::string changed = kSource + "# v2\n";
    ASSERT_TRUE(install_client(home_dir(), changed));
    EXPECT_NE(fs::read_symlink(base / "current").string(), old_target);
    EXPECT_EQ(slurp(*first), changed);
    EXPECT_TRUE(fs::exists(base / old_target / "brek-communication"));
}

TEST(LauncherStore, RefusesWhatItDidNotMake) {
    const fs::path base = home_dir() / ".brek-connectivity-client";
    struct Case {
        std::string source;
        const char* error;
    };
    const std::string max = "#!/usr/bin/env python3\n" + std::string(131072 - 23, '#');
    ASSERT_TRUE(install_client(home_dir(), max));
    for (const Case& c : {Case{max + "#", "invalid communication client source"},
                          Case{"#!/usr/bin/python3\nprint(1)\n", "invalid communication client source"},
                          Case{"", "invalid communication client source"}})
        EXPECT_EQ(install_client(home_dir(), c.source).error().message, c.error);

    // `current` that is no link to a digest.
    fs::remove(base / "current");
    put(base / "current", "x");
    EXPECT_EQ(install_client(home_dir(), kSource).error().message, "refusing unrelated communication launcher");
    fs::remove(base / "current");
    fs::create_symlink("/usr/bin", base / "current");
    EXPECT_EQ(install_client(home_dir(), kSource).error().message, "refusing unrelated communication launcher");
    fs::remove(base / "current");

    // A launcher altered by hand.
    auto path = install_client(home_dir(), kSource);
    ASSERT_TRUE(path);
    const fs::path real = fs::canonical(*path);
    ::chmod(real.c_str(), 0700);
    put(real, "#!/usr/bin/env python3\nevil()\n");
    EXPECT_EQ(install_client(home_dir(), kSource).error().message, "communication version content mismatch");

    ::chmod(base.c_str(), 0755);
    EXPECT_EQ(install_client(home_dir(), kSource).error().message, "unsafe communication client directory");
    ::chmod(base.c_str(), 0700);
    ::chmod(home_dir().c_str(), 0770);
    EXPECT_EQ(install_client(home_dir(), kSource).error().message, "unsafe account home for communication client");
    ::chmod(home_dir().c_str(), 0700);
}

}  // namespace
}  // namespace brek::mcp_register
