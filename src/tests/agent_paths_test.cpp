#include "agent_paths/agent_paths.h"
#include "tests/support/tmux_world.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brek;
using brek::test::TmuxWorld;

namespace {

void executable(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace

TEST(AgentPaths, LoginShellPathFirstThenInstallFolders) {
    TmuxWorld w;
    ::setenv("SHELL", "/bin/sh", 1);
    // The login shell greets and puts ~/tools on PATH.
    std::ofstream(w.home / ".profile") << "echo 'Welcome back'\nPATH=\"$HOME/tools:$PATH\"\n";
    executable(w.home / "tools" / "brek-agent-x");
    executable(w.home / ".local" / "bin" / "brek-agent-x");
    auto found = agent_paths::resolve("brek-agent-x", std::nullopt);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (w.home / "tools" / "brek-agent-x").string());

    // Only inside one nvm version folder: the install-folder probe finds it.
    executable(w.home / ".nvm" / "versions" / "node" / "v20.1.0" / "bin" / "brek-agent-y");
    auto nvm = agent_paths::resolve("brek-agent-y", std::nullopt);
    ASSERT_TRUE(nvm) << nvm.error().message;
    EXPECT_EQ(*nvm, (w.home / ".nvm" / "versions" / "node" / "v20.1.0" / "bin" / "brek-agent-y").string());
}

TEST(AgentPaths, CachedUntilInvalidated) {
    TmuxWorld w;
    ::setenv("SHELL", "/bin/sh", 1);
    executable(w.home / ".local" / "bin" / "brek-agent-c");
    auto first = agent_paths::resolve("brek-agent-c", std::nullopt);
    ASSERT_TRUE(first);
    std::filesystem::remove(w.home / ".local" / "bin" / "brek-agent-c");
    EXPECT_EQ(agent_paths::resolve("brek-agent-c", std::nullopt).value_or(""), *first);
    agent_paths::invalidate("local", "brek-agent-c");
    auto gone = agent_paths::resolve("brek-agent-c", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("could not find 'brek-agent-c' on machine 'local' — install it"));
}

TEST(AgentPaths, HostileNamesAreLookedUpLiterally) {
    TmuxWorld w;
    ::setenv("SHELL", "/bin/sh", 1);
    const auto marker = w.root / "ran";
    for (std::string name : {"x; touch " + marker.string(), "x' ; touch " + marker.string() + " ; '",
                             "$(touch " + marker.string() + ")", "x\" ; touch " + marker.string() + " ; \""}) {
        EXPECT_FALSE(agent_paths::resolve(name, std::nullopt)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(agent_paths::first_path_line("hello\r\n  /usr/bin/claude  \r\n/x\n"), "/usr/bin/claude");
    EXPECT_EQ(agent_paths::first_path_line("claude\n"), std::nullopt);
}

TEST(AgentPaths, RemoteMachineOverSsh) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    executable(w.home / ".npm-global" / "bin" / "brek-agent-r");
    const auto marker = w.root / "ran";
    auto found = agent_paths::resolve("brek-agent-r", w.remote("far-agent-host"));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (w.home / ".npm-global" / "bin" / "brek-agent-r").string());
    auto hostile = agent_paths::resolve("it's; touch " + marker.string(), w.remote("far-agent-host"));
    ASSERT_FALSE(hostile);
    EXPECT_NE(hostile.error().message.find("on machine 'far-agent-host'"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));
}
