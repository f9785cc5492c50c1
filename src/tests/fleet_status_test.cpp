#include "fleet_status/fleet_status.h"

#include <gtest/gtest.h>

using namespace brek::fleet_status;
using json = nlohmann::json;

TEST(FleetStatus, PeersAreAskedForTheirOwnMachineOnly) {
    EXPECT_EQ(peer_args(json{{"action", "status"}, {"protect_ids", {4}}, {"scope", "fleet"}}),
              (json{{"action", "status"}, {"scope", "here"}}));
    EXPECT_EQ(peer_args(json("x")), json("x"));
    EXPECT_TRUE(asks_peers(json::object()));
    EXPECT_FALSE(asks_peers(json{{"scope", "here"}}));
    EXPECT_TRUE(no_brek_answer("mini: NotRegistered"));
    EXPECT_TRUE(no_brek_answer("mini answered HTTP 502: x"));
    EXPECT_FALSE(no_brek_answer("answered HTTP 502"));
    EXPECT_FALSE(no_brek_answer("could not reach mini"));

    EXPECT_FALSE(route(json{{"home", " desk "}}, std::string("desk")));
    EXPECT_FALSE(route(json{{"home", "studio"}, {"scope", "here"}}, std::string("desk")));
    EXPECT_FALSE(route(json{{"home", "  "}}, std::string("desk")));
    EXPECT_EQ(route(json{{"home", " studio "}}, std::string("desk")), "studio");
}

TEST(FleetStatus, RestNeedsTheHomeOfItsRow) {
    EXPECT_TRUE(std::holds_alternative<RestHere>(rest_route(json{{"home", "desk"}, {"session_id", 3}}, "desk")));
    auto peer = rest_route(json{{"home", " studio "}, {"session_id", 3}}, "desk");
    ASSERT_TRUE(std::holds_alternative<RestOnPeer>(peer));
    EXPECT_EQ(std::get<RestOnPeer>(peer).peer, "studio");
    auto elsewhere = rest_route(json{{"home", "studio"}, {"session_id", 3}, {"scope", "here"}}, "desk");
    EXPECT_EQ(std::get<RestRefused>(elsewhere).text, "asked to rest studio's session 3, but this is desk; nothing rested");
    auto homeless = rest_route(json{{"session_id", "3"}}, "desk");
    EXPECT_EQ(std::get<RestRefused>(homeless).text,
              "rest needs `home`: session ids are per Brek and repeat across machines, so id ? alone could rest the "
              "wrong session. Pass the `home` of its row in rest_agents status (\"desk\" for this Brek's own).");
    EXPECT_FALSE(owns_row(" local ", {}));
    EXPECT_FALSE(owns_row("pi", {"pi"}));
    EXPECT_EQ(*owns_row(" studio", {"pi"}),
              "this session is on studio, which runs its own Brek; rest it there: pass home:\"studio\" with the id "
              "studio's status gives");
}

TEST(FleetStatus, MergedStatusKeepsEachBreksRowsWithTheirHome) {
    const json own = {{"agents", json::array({{{"session_id", 1}, {"machine", "desk"}, {"idle_min", 7}},
                                              {{"session_id", 2}, {"machine", "pi"}, {"idle_min", 1}}})}};
    const json studio = {{"agents", json::array({{{"session_id", 1}, {"idle_min", 5}},
                                                 {{"session_id", 1}, {"idle_min", 0}},  // repeated: dropped
                                                 {{"session_id", -2}},
                                                 {{"session_id", 3}, {"machine", "nas"}, {"idle_min", 5.5}}})}};
    const PeerAnswers peers = {{"studio", studio}, {"laptop", std::string("timed out")}};
    const json merged = merge("desk", own, peers);
    ASSERT_EQ(merged["agents"].size(), 5u);
    EXPECT_FALSE(merged["agents"][0].contains("address"));  // this Mac's rows
    EXPECT_EQ(merged["agents"][2]["address"], "relay:studio/1");
    EXPECT_EQ(merged["agents"][2]["machine"], "studio");
    EXPECT_FALSE(merged["agents"][3].contains("address"));  // a negative id has no address
    EXPECT_EQ(merged["machines"], json::parse(R"([{"agents":2,"answered":true,"home":"desk"},
        {"agents":3,"answered":true,"home":"studio"},{"answered":false,"error":"timed out","home":"laptop"}])"));
    EXPECT_EQ(merged["summary"],
              "5 agents: 1 on desk, 1 on pi, 2 on studio, 1 on nas. laptop did not answer, so its agents are not listed.");
    EXPECT_EQ(summary_line(json::array(), json::array()), "0 agents.");
    EXPECT_EQ(summary_line(json::array({{{"machine", "studio"}}}), json::array()), "1 agent: 1 on studio.");

    const json groups = sidebar_groups(merged);
    std::vector<std::string> order;
    for (const auto& g : groups) order.push_back(g["machine"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"desk", "pi", "studio", "nas", "laptop"}));
    EXPECT_EQ(groups[1]["managed_by"], "desk");
    EXPECT_FALSE(groups[0].contains("managed_by"));
    // Working means idle five minutes or less; rows without a time sort last.
    const json& studio_rows = groups[2]["agents"];
    ASSERT_EQ(studio_rows.size(), 2u);
    EXPECT_EQ(studio_rows[0]["working"], true);
    EXPECT_EQ(studio_rows[1]["working"], false);
    EXPECT_EQ(groups[3]["agents"][0]["working"], false);
    EXPECT_EQ(groups[4], json::parse(R"({"agents":[],"answered":false,"brek":"brek@laptop","error":"timed out",
        "home":"laptop","machine":"laptop"})"));
    const json empty = sidebar_groups(merge("desk", json::object(), {}));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]["agents"], json::array());
}

TEST(FleetStatus, MachineStatusListsEveryOtherMachine) {
    const json out = merge_machine_status(json{{"level", "ok"}, {"other_machines", 1}},
                                          {{"studio", json{{"level", "warn"}, {"thresholds", {1}}}},
                                           {"laptop", std::string("timed out")}},
                                          {"pi"});
    EXPECT_EQ(out["other_machines"], json::parse(R"([{"level":"warn","machine":"studio"},
        {"error":"timed out","level":"unknown","machine":"laptop"},
        {"level":"unknown","machine":"pi","note":"no Brek of its own, so nothing reads its memory, swap and disk"}])"));
}
