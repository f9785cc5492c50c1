#include "spawn_route/spawn_route.h"

#include <gtest/gtest.h>

using namespace brek::spawn_route;

TEST(SpawnRoute, OnlyAFleetPeerOtherThanThisMacTakesASpawn) {
    EXPECT_EQ(spawn_peer(" studio ", false, true), "studio");
    EXPECT_FALSE(spawn_peer("   ", false, true));
    EXPECT_FALSE(spawn_peer("studio", true, true));
    EXPECT_FALSE(spawn_peer("studio", false, false));
    EXPECT_FALSE(spawn_peer("studio", false, true, [](const std::string&) { return false; }));
    EXPECT_EQ(spawn_peer("studio", false, true, [](const std::string& m) { return m == "studio"; }), "studio");
}

TEST(SpawnRoute, APeerRunsItsOwnBrekUnlessItsAnswerSaysOtherwise) {
    const struct {
        NameAnswer answer;
        std::optional<std::string> self;
        bool runs;
    } cases[] = {
        {std::optional<std::string>("studio"), std::string("desk"), true},
        {std::optional<std::string>("studio"), std::nullopt, true},
        {std::optional<std::string>(), std::string("desk"), true},
        {std::optional<std::string>("desk"), std::string("desk"), false},    // it uses this Mac's Brek
        {std::optional<std::string>("laptop"), std::string("desk"), false},  // it uses another Mac's Brek
        {std::optional<std::string>("Studio"), std::string("desk"), false},  // names compare exactly
        {NameError{"could not reach studio: timed out"}, std::string("desk"), true},
        {NameError{"studio answered HTTP 404: gone"}, std::string("desk"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_own_brek("studio", c.self, c.answer), c.runs);
    EXPECT_TRUE(no_mcp_there(" answered HTTP 404"));
    EXPECT_TRUE(no_mcp_there("x's fleet node answered without an HTTP status: it is not serving Brek's MCP there"));
    EXPECT_TRUE(no_mcp_there("m answered HTTP 503: busy"));
    EXPECT_FALSE(no_mcp_there(" answered HTTP 500"));
    EXPECT_FALSE(no_mcp_there("answered HTTP 502"));
}
