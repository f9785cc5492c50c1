// The resting tool and the idle watch: routing a request to the Mac whose
// session id it is, the fleet status merge, and what the tool answers here.

#include "idle_watch/idle_watch.h"
#include "mcp_handler/mcp_handler.h"
#include "rest_tool/rest_tool.h"
#include "resting/candidates.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/fake_agents.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace brek {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(IdleWatch, ArmingAgainReplacesTheNoteAndCountsEveryArming) {
    idle_watch::arm("eng", "local");
    idle_watch::arm("eng", "local");
    EXPECT_EQ(idle_watch::stats_json(),
              R"({"armed":2,"idle_ticks":0,"notified":0,"open_jobs":1,"sessions_tracked":1})");
    idle_watch::arm("", "local");
    idle_watch::arm("web", "studio");
    idle_watch::on_idle("web", "studio");
    EXPECT_EQ(idle_watch::stats_json(),
              R"({"armed":3,"idle_ticks":0,"notified":0,"open_jobs":2,"sessions_tracked":2})");
    auto& ledger = idle_watch::ledger();
    std::lock_guard lock(ledger.mutex);
    EXPECT_EQ(ledger.entries.at("web").machine, "studio");
}

TEST(RestRoute, RequestsAboutOneSessionGoToItsHome) {
    const std::vector<std::tuple<json, std::optional<std::string>, std::optional<std::string>>> routes = {
        {json::object(), "studio", std::nullopt},
        {{{"home", "  "}}, "studio", std::nullopt},
        {{{"home", " studio "}}, "studio", std::nullopt},
        {{{"home", "laptop"}, {"scope", "here"}}, "studio", std::nullopt},
        {{{"home", " laptop"}}, "studio", "laptop"},
        {{{"home", "laptop"}}, std::nullopt, "laptop"},
        {{{"home", 3}}, "studio", std::nullopt},
    };
    for (const auto& [args, self, want] : routes) EXPECT_EQ(rest_tool::route(args, self), want) << args.dump();

    EXPECT_EQ(*rest_tool::rest_route({{"home", "studio"}, {"session_id", 4}}, "studio"), std::nullopt);
    EXPECT_EQ(*rest_tool::rest_route({{"home", "laptop "}, {"session_id", 4}}, "studio"), "laptop");
    EXPECT_EQ(rest_tool::rest_route({{"home", "laptop"}, {"session_id", 4}, {"scope", "here"}}, "studio")
                  .error()
                  .message,
              "asked to rest laptop's session 4, but this is studio; nothing rested");
    constexpr const char* no_home = "rest needs `home`: session ids are per Brek and repeat across machines, so id {} alone "
                         "could rest the wrong session. Pass the `home` of its row in rest_agents status (\"studio\" "
                         "for this Brek's own).";
    EXPECT_EQ(rest_tool::rest_route({{"session_id", 4}}, "studio").error().message, fmt::format(fmt::runtime(no_home), 4));
    EXPECT_EQ(rest_tool::rest_route({{"session_id", "42"}, {"home", ""}}, "studio").error().message,
              fmt::format(fmt::runtime(no_home), "?"));
}

TEST(RestMerge, RowsTakeTheirHomeAndTheSummaryCountsMachines) {
    const auto empty = rest_tool::merge("studio", json{{"agents", json::array()}}, {});
    EXPECT_EQ(empty["summary"], "0 agents.");
    EXPECT_EQ(empty["machines"], json::array({{{"agents", 0}, {"answered", true}, {"home", "studio"}}}));

    const auto one = rest_tool::merge("studio", json{{"agents", {{{"session_id", 1}, {"machine", "studio"}}}}}, {});
    EXPECT_EQ(one["summary"], "1 agent: 1 on studio.");
    EXPECT_FALSE(one["agents"][0].contains("address"));

    std::vector<std::pair<std::string, Result<json>>> peers;
    peers.emplace_back("laptop", json{{"agents",
                                       {{{"session_id", 1}, {"idle_min", 3}},
                                        {{"session_id", 1}, {"idle_min", 9}},
                                        {{"session_id", -2}, {"machine", "pi"}},
                                        {{"machine", ""}}}}});
    peers.emplace_back("mini", fail("timed out"));
    const auto merged = rest_tool::merge("studio", json{{"agents", {{{"session_id", 1}}}}}, peers);
    EXPECT_EQ(merged["summary"], "4 agents: 1 on studio, 2 on laptop, 1 on pi. mini did not answer, so its agents "
                                 "are not listed.");
    const auto& rows = merged["agents"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (json{{"home", "studio"}, {"machine", "studio"}, {"session_id", 1}}));
    EXPECT_EQ(rows[1], (json{{"address", "relay:laptop/1"}, {"home", "laptop"}, {"idle_min", 3}, {"machine", "laptop"},
                             {"session_id", 1}}));
    EXPECT_FALSE(rows[2].contains("address"));
    EXPECT_EQ(rows[3]["machine"], "laptop");
    EXPECT_EQ(merged["machines"][2], (json{{"answered", false}, {"error", "timed out"}, {"home", "mini"}}));
    EXPECT_EQ(merged["ids"], "each session_id is its home Brek's own id, and ids repeat across Breks: act on a row "
                             "with its home (rest needs it)");
}

TEST(RestMemory, MaxIsHeldBetweenOneAndTwenty) {
    const std::vector<std::pair<json, size_t>> cases = {
        {json::object(), 3}, {{{"max", 50}}, 20}, {{{"max", 0}}, 1},   {{{"max", 7}}, 7},
        {{{"max", -1}}, 3},  {{{"max", "5"}}, 3}, {{{"max", 2.5}}, 3}, {{{"max", 18446744073709551615ull}}, 20},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(rest_tool::memory_max(args), want) << args.dump();
}

class RestTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_log::shared_rw());
        test::install_fake_agents_on_path(m_world.home);
        fs::create_directories(m_world.home / "work");
        fs::create_directories(m_world.home / ".brek/fleet/state/fleet");
        std::ofstream(m_world.home / ".brek/fleet/state/fleet/self.json") << R"({"name":"studio"})";
        resting::detail::set_wait_steps(0.1, 0.1);
        rest_tool::install();
        rest_tool::Fleet fleet;
        fleet.ask_peers = [this](const std::string& tool, const json& args) {
            m_asked.push_back(tool + " " + args.dump());
            std::vector<std::pair<std::string, Result<json>>> out;
            out.emplace_back("laptop", json{{"agents", {{{"session_id", 7}, {"session", "far"}}}}, {"unreadable", {1}}});
            return out;
        };
        fleet.call_peer = [this](const std::string& peer, const std::string& tool,
                                 const json& args) -> Result<std::string> {
            m_asked.push_back(peer + " " + tool + " " + args.dump());
            return m_peer_answer;
        };
        rest_tool::set_fleet(fleet);
    }
    void TearDown() override { resting::detail::set_wait_steps(0.5, 3.0); }

    int64_t agent(const std::string& name) {
        EXPECT_TRUE(tmux::run({"new-session", "-d", "-s", name, "-c", (m_world.home / "work").string(),
                               test::fake_agent("claude") + " --session-id conv-" + name}));
        auto id = session_log::insert_tmux_session(name, "local", std::string("work"), (m_world.home / "work").string());
        EXPECT_TRUE(id) << id.error().message;
        EXPECT_TRUE(session_log::memory_db()->execute(
            "UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = ?1 WHERE id = ?2", "conv-" + name, *id));
        return *id;
    }
    std::string status_of(int64_t id) {
        auto row = session_log::tmux_session_by_id(id);
        return row && *row ? (*row)->status : "";
    }
    // Through the tool server.
    std::string call(const json& args) {
        const auto answer = mcp_handler::handle_tools_call(json(1), {{"name", "brek_rest_agents"}, {"arguments", args}});
        const std::string text = answer["result"]["content"][0]["text"];
        return answer["result"].value("isError", false) ? "ERR " + text : text;
    }

    test::TmuxWorld m_world;
    std::vector<std::string> m_asked;
    Result<std::string> m_peer_answer = std::string("rested it");
};

TEST_F(RestTool, ActionsAndTheirRefusals) {
    EXPECT_EQ(call(json::object()), "ERR unknown action \"\" (idle, memory, status, rest, wake)");
    EXPECT_EQ(call({{"action", "Rest"}}), "ERR unknown action \"Rest\" (idle, memory, status, rest, wake)");
    EXPECT_EQ(call({{"action", "rest"}, {"session_id", "42"}, {"home", "studio"}}), "ERR missing 'session_id'");
    EXPECT_EQ(call({{"action", "wake"}}), "ERR missing 'session_id'");
    EXPECT_EQ(call({{"action", "idle"}}), R"({"failed":[],"reason":"idle 2h","rested":[]})");
    EXPECT_EQ(call({{"action", "memory"}, {"max", 50}}), R"({"failed":[],"reason":"memory critical","rested":[]})");
    EXPECT_TRUE(m_asked.empty());
}

TEST_F(RestTool, RestNeedsTheHomeAndGoesWhereItPoints) {
    const int64_t id = agent("eng");
    EXPECT_EQ(call({{"action", "rest"}, {"session_id", id}}),
              fmt::format("ERR rest needs `home`: session ids are per Brek and repeat across machines, so id {} alone "
                          "could rest the wrong session. Pass the `home` of its row in rest_agents status (\"studio\" "
                          "for this Brek's own).",
                          id));
    EXPECT_EQ(call({{"action", "rest"}, {"session_id", id}, {"home", "laptop"}, {"scope", "here"}}),
              fmt::format("ERR asked to rest laptop's session {}, but this is studio; nothing rested", id));
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(status_of(id), "active");

    // Here: the rest pass decides (a session that just started is working).
    EXPECT_EQ(call({{"action", "rest"}, {"session_id", id}, {"home", "studio"}}),
              fmt::format("ERR session {} kept: working", id));
    EXPECT_EQ(call({{"action", "rest"}, {"session_id", 999}, {"home", "studio"}}), "ERR no session row with id 999");

    // Another Mac: relayed; a plain-text answer is wrapped, JSON passes as it is.
    const json far{{"action", "rest"}, {"session_id", 7}, {"home", "laptop"}};
    EXPECT_EQ(call(far), R"({"answer":"rested it"})");
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0], "laptop rest_agents " + far.dump());
    m_peer_answer = std::string(R"({"rested":true})");
    EXPECT_EQ(call(far), R"({"rested":true})");
    m_peer_answer = fail("laptop answered HTTP 500");
    EXPECT_EQ(call(far), "ERR laptop answered HTTP 500");
    EXPECT_EQ(status_of(id), "active");
}

TEST_F(RestTool, WakeStaysHereUnlessAnotherMacIsAskedFor) {
    const int64_t id = agent("eng");
    EXPECT_EQ(call({{"action", "wake"}, {"session_id", id}, {"home", "laptop"}, {"scope", "here"}}),
              fmt::format(R"({{"session_id":{},"woke":false}})", id));
    EXPECT_EQ(call({{"action", "wake"}, {"session_id", id}, {"home", " studio "}}),
              fmt::format(R"({{"session_id":{},"woke":false}})", id));
    EXPECT_TRUE(m_asked.empty());
    EXPECT_EQ(call({{"action", "wake"}, {"session_id", 7}, {"home", "laptop"}}), R"({"answer":"rested it"})");
    EXPECT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(call({{"action", "wake"}, {"session_id", 999}}), "ERR no session row with id 999");
}

TEST_F(RestTool, StatusMergesThePeersUnlessKeptHere) {
    const int64_t id = agent("eng");
    const auto here = json::parse(call({{"action", "status"}, {"scope", "here"}, {"protect_ids", {id, "x"}}}));
    EXPECT_TRUE(m_asked.empty());
    ASSERT_EQ(here["agents"].size(), 1u) << here.dump();
    EXPECT_EQ(here["agents"][0]["verdict"], "keep: on screen or holding the voice floor");
    EXPECT_FALSE(here.contains("summary"));

    const json args{{"action", "status"}, {"protect_ids", {id}}};
    const auto fleet = json::parse(call(args));
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0], "rest_agents " + args.dump());
    EXPECT_EQ(fleet["summary"], "2 agents: 1 on studio, 1 on laptop.");
    EXPECT_EQ(fleet["agents"][0]["home"], "studio");
    EXPECT_EQ(fleet["agents"][1]["address"], "relay:laptop/7");
    EXPECT_EQ(fleet["unreadable"], json::array());  // this Mac's own, not a peer's
}

}  // namespace
}  // namespace brek
