#include "agent_failure/agent_failure.h"

#include "goals/goals.h"
#include "registry_fixture.h"
#include "session_log/delegation.h"
#include "session_log/records.h"
#include "support/tmux_world.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace brek;
using namespace brek::agent_failure;
using nlohmann::json;

namespace {

TEST(AgentFailureRecognisers, PaneLines) {
    const std::string box = "\u25A0 ";
    struct Case {
        std::string pane;
        std::optional<std::string> want;
    } cases[] = {
        // An error object printed over three screen lines.
        {"› fix it\n" + box + "{\"status\": 429, \"error\": {\"type\": \"usage_limit\",\n  \"code\": \"rate_limited\",\n"
                           "  \"message\": \"Slow   down\"}}\n\n",
         "codex: 429 rate_limited: Slow down"},
        {"  " + box + "stream error: Unexpected STATUS 502", "codex: stream error: Unexpected STATUS 502"},
        {"stream error: unexpected status 502", std::nullopt},  // without the marker
        {box + "{not json at all", "codex: {not json at all"},
        {"ERROR: {not json", std::nullopt},
        {"\u23BF  API Error: 529   overloaded\n", "claude: API Error: 529 overloaded"},
        {"\u25CF Credit balance is too low", "claude: Credit balance is too low"},
        {"\u23BF  API Error 529", std::nullopt},
        {"\u23BF  API Error: 500 first\n\u25CF Login expired \u00B7 Please run /login",
         "claude: Login expired \u00B7 Please run /login"},  // the later line decides
        {"Trust this folder?\n> 1. Trust and continue", "codex: waiting at its \"Trust this folder?\" prompt (answer "
                                                        "it, or trust the folder in ~/.codex/config.toml)"},
        {"Trust this folder?\n> 1. Yes", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(from_pane(c.pane), c.want) << c.pane;

    std::string scrolled = "\u23BF  API Error: 500 gone\n";
    for (int i = 0; i < 25; ++i) scrolled += "line\n";
    EXPECT_EQ(from_pane(scrolled), std::nullopt);
}

TEST(AgentFailureRecognisers, ErrorObjectsAndLines) {
    EXPECT_EQ(from_error_json(R"({"status":400,"error":{"type":"invalid_request","message":"bad"}})"),
              "400 invalid_request: bad");
    EXPECT_EQ(from_error_json(R"({"status":400,"error":{"type":"t","code":"c","message":"bad"}})"), "400 c: bad");
    EXPECT_EQ(from_error_json(R"({"status":400,"error":{"message":"bad"}})"), "400: bad");
    EXPECT_EQ(from_error_json(R"({"message":"plain"})"), "plain");
    EXPECT_EQ(from_error_json(R"({"error":{"message":7}})"), std::nullopt);

    EXPECT_EQ(one_line(std::string(300, 'x')), std::string(220, 'x') + "\u2026");

    const json codex = {{"type", "event_msg"},
                        {"payload", {{"type", "task_complete"}, {"error", {{"message", R"({"status":401,"message":"no key"})"}}}}}};
    EXPECT_EQ(from_codex_line(codex), "codex: 401: no key");
    json plain = codex;
    plain["payload"]["error"] = {{"message", "  model   gone "}};
    EXPECT_EQ(from_codex_line(plain), "codex: model gone");
    plain["payload"]["error"] = nullptr;
    EXPECT_EQ(from_codex_line(plain), std::nullopt);

    EXPECT_EQ(from_claude_line(json::parse(
                  R"({"isApiErrorMessage":true,"error":"rate_limit","message":{"content":[{"type":"text","text":"API Error: 429"}]}})")),
              "claude: rate_limit: API Error: 429");
    EXPECT_EQ(from_claude_line(json::parse(R"({"isApiErrorMessage":true})")), "claude: API error");
    EXPECT_EQ(from_claude_line(json::parse(R"({"type":"assistant"})")), std::nullopt);
}

class AgentFailureReport : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        goals::install_schema_hook();
        RegistryTest::SetUp();
        detail::reset();
    }
    void TearDown() override {
        detail::reset();
        RegistryTest::TearDown();
    }
    int64_t session(const std::string& name, std::optional<std::string> project = std::nullopt) {
        auto id = session_log::insert_tmux_session(name, "local", project, project ? std::optional("/p/" + *project)
                                                                                     : std::nullopt);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
};

TEST_F(AgentFailureReport, DelegatorToldOnceNoticeIsSystemNudge) {
    const int64_t boss = session("boss"), worker = session("worker");
    ASSERT_TRUE(session_log::set_delegated_by(worker, boss));
    EXPECT_TRUE(report(worker, "claude: API Error: 500"));
    EXPECT_FALSE(report(worker, "claude: API Error: 500"));  // the same failure again
    EXPECT_TRUE(report(worker, "claude: Credit balance is too low"));
    const auto sent = this->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].from_session, "brek");
    EXPECT_EQ(sent[0].kind, "system_nudge");
    EXPECT_EQ(sent[0].to_session, "boss");
    EXPECT_EQ(sent[0].to_session_id, boss);
    EXPECT_EQ(sent[0].body, "[brek-system] worker (session " + std::to_string(worker) +
                                ") failed: claude: API Error: 500\nIt is not working on its task. Fix the cause "
                                "(model, login, config) and relaunch it, or close it.");
    EXPECT_TRUE(logged(log::Level::Warn, "agent_failure: session " + std::to_string(worker) +
                                             " failed: claude: API Error: 500"));
}

TEST_F(AgentFailureReport, NoRecipientOrSelfMeansNoNoticeAndNoRetry) {
    const int64_t lone = session("lone", "proj");
    EXPECT_FALSE(report(lone, "codex: boom"));
    EXPECT_FALSE(report(lone, "codex: boom"));
    const int64_t self = session("self");
    ASSERT_TRUE(session_log::set_delegated_by(self, self));
    EXPECT_FALSE(report(self, "codex: boom"));
    EXPECT_TRUE(sent().empty());
}

TEST_F(AgentFailureReport, PaneCheckFindsTheRowByName) {
    const int64_t boss = session("boss2"), worker = session("worker2");
    ASSERT_TRUE(session_log::set_delegated_by(worker, boss));
    EXPECT_FALSE(check_pane("worker2", "local", "all fine"));
    EXPECT_TRUE(check_pane("worker2", "local", "\u23BF  OAuth token has expired"));
    EXPECT_FALSE(check_pane("nobody", "local", "\u23BF  OAuth token has expired"));
}

TEST(AgentFailureWatch, LaunchWatchSeesAFailureInARealPane) {
    test::TmuxWorld world;
    std::vector<agent_inbox::Message> sent;
    agent_inbox::set_backend({[&](const agent_inbox::Message& m) -> Result<int64_t> {
                                  sent.push_back(m);
                                  return int64_t{1};
                              },
                              {}});
    detail::reset();
    const int64_t boss = session_log::insert_tmux_session("boss3", "local", std::nullopt, std::nullopt).value();
    const int64_t worker = session_log::insert_tmux_session("worker3", "local", std::nullopt, std::nullopt).value();
    ASSERT_TRUE(session_log::set_delegated_by(worker, boss));
    const auto script = world.root / "failing.sh";
    // The failure appears a moment after the start, as an agent's would.
    std::ofstream(script) << "sleep 0.5; printf '\\342\\216\\277  API Error: 401 bad key\\n'; sleep 30\n";
    ASSERT_TRUE(tmux::run({"new-session", "-d", "-s", "worker3", "-c", world.root.string(), "sh " + script.string()}));
    detail::set_check_pause_ms(100);
    EXPECT_TRUE(watch_with("worker3", std::nullopt, 40, worker));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("failed: claude: API Error: 401 bad key"), std::string::npos);
    EXPECT_FALSE(watch_with("no-such-session", std::nullopt, 2, worker));
    agent_inbox::set_backend({});
    detail::reset();
}

}  // namespace
