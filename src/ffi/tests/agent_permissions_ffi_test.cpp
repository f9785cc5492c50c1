#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(FlatAgentPermissions, SwitchRoundTripsThroughTheMarkerFile) {
    brek::testing::TestHome home;
    ::unsetenv("BREK_AGENT_PERMISSIONS");
    EXPECT_TRUE(brek_agent_full_permissions());
    EXPECT_TRUE(brek_set_agent_full_permissions(false));
    EXPECT_FALSE(brek_agent_full_permissions());
    EXPECT_TRUE(std::filesystem::exists(home.home() / ".brek" / "agent_permissions.ask"));
    EXPECT_TRUE(brek_set_agent_full_permissions(true));
    EXPECT_TRUE(brek_agent_full_permissions());
}

}  // namespace
