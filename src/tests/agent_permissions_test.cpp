#include "agent_permissions/agent_permissions.h"

#include "base/paths.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace brek;
using namespace brek::agent_permissions;
namespace fs = std::filesystem;

namespace {

fs::path marker() { return paths::home() / ".brek" / "agent_permissions.ask"; }

}  // namespace

TEST(AgentPermissions, VariableDecidesOnlyForItsSixValues) {
    ::unsetenv("BREK_AGENT_PERMISSIONS");
    EXPECT_TRUE(full_permissions());
    ASSERT_TRUE(set_full_permissions(false));
    EXPECT_FALSE(full_permissions());

    struct Case {
        const char* value;
        bool full;  // with the marker present (agents ask)
    };
    for (const Case& c : {Case{"1", true}, Case{"on", true}, Case{"full", true}, Case{"0", false}, Case{"ask", false},
                          Case{"off", false}, Case{"ON", false}, Case{"true", false}, Case{" on", false},
                          Case{"", false}}) {
        ::setenv("BREK_AGENT_PERMISSIONS", c.value, 1);
        EXPECT_EQ(full_permissions(), c.full) << "'" << c.value << "'";
    }
    ASSERT_TRUE(set_full_permissions(true));
    ::setenv("BREK_AGENT_PERMISSIONS", "ask", 1);
    EXPECT_FALSE(full_permissions());
    ::unsetenv("BREK_AGENT_PERMISSIONS");
}

TEST(AgentPermissions, MarkerFileIsWrittenWholeAndRemovedAgain) {
    ::unsetenv("BREK_AGENT_PERMISSIONS");
    ASSERT_TRUE(set_full_permissions(false));
    ASSERT_TRUE(set_full_permissions(false));
    auto text = paths::read_file(marker());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Brek agents ask for permission. Delete this file to give them full permissions.\n");
    EXPECT_EQ(text->size(), 80u);
    EXPECT_EQ(fs::status(marker().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(set_full_permissions(true));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(set_full_permissions(true)) << "a missing marker is already 'on'";
}

TEST(AgentPermissions, WithoutHomeOffCannotBeRecorded) {
    ::unsetenv("BREK_AGENT_PERMISSIONS");
    ::unsetenv("HOME");
    EXPECT_TRUE(full_permissions());
    EXPECT_TRUE(set_full_permissions(true));
    auto off = set_full_permissions(false);
    ASSERT_FALSE(off);
    EXPECT_NE(off.error().message.find("HOME is not set"), std::string::npos);
    EXPECT_TRUE(full_permissions());
}

TEST(AgentPermissions, FlagsPerAgentKind) {
    EXPECT_EQ(flag_suffix("claude", true), " --dangerously-skip-permissions");
    EXPECT_EQ(flag_for("agy", true), "--dangerously-skip-permissions");
    EXPECT_EQ(flag_for("codex", true), "--dangerously-bypass-approvals-and-sandbox");
    EXPECT_EQ(flag_for("codex", false), "");
    EXPECT_EQ(flag_for("Claude", true), "");
    EXPECT_EQ(flag_for("openai", true), "");
    EXPECT_EQ(flag_suffix("vareri", true), "");
}
