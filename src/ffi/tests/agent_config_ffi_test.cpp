#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

TEST(FlatAgentConfig, RegisterCheckAndTrustAnswerAsJson) {
    brek::testing::TestHome home;
    EXPECT_EQ(brek_mcp_is_registered("claude", 54322, nullptr), 0);
    EXPECT_EQ(brek_mcp_is_registered("nope", 54322, nullptr), -1);
    EXPECT_EQ(brek_mcp_is_registered(nullptr, 54322, nullptr), -1);

    EXPECT_EQ(take(brek_mcp_register_local("claude", 54322, nullptr, nullptr)), R"({"ok":true,"result":"updated"})");
    EXPECT_EQ(take(brek_mcp_register_local("claude", 54322, nullptr, "")), R"({"ok":true,"result":"unchanged"})");
    EXPECT_EQ(brek_mcp_is_registered("claude", 54322, nullptr), 1);

    // An empty token is a present token; null is none.
    EXPECT_EQ(take(brek_mcp_register_local("codex", 1, "", nullptr)), R"({"ok":true,"result":"updated"})");
    EXPECT_EQ(brek_mcp_is_registered("codex", 1, ""), 1);
    EXPECT_EQ(brek_mcp_is_registered("codex", 1, nullptr), 0);

    const fs::path project = home.home() / "p";
    fs::create_directories(project);
    EXPECT_EQ(take(brek_agent_trust_folder("codex", project.c_str())), R"({"ok":true,"result":"updated"})");
    EXPECT_EQ(take(brek_agent_trust_folder("codex", "rel")),
              R"({"error":"folder must be an absolute path","ok":false})");
}

TEST(FlatAgentConfig, ABadLauncherSourceLeavesTheAgentFileAlone) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_mcp_register_local("agy", 7, nullptr, "#!/bin/sh\necho\n")),
              R"({"error":"invalid communication client source","ok":false})");
    EXPECT_FALSE(fs::exists(home.home() / ".gemini" / "config" / "mcp_config.json"));
    EXPECT_EQ(take(brek_mcp_register_local("agy", 7, nullptr, "#!/usr/bin/env python3\nprint(1)\n")),
              R"({"ok":true,"result":"updated"})");
    EXPECT_TRUE(fs::exists(home.home() / ".brek-connectivity-client" / "current" / "brek-communication"));
}

}  // namespace
