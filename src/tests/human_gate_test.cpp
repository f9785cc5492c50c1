#include "human_gate/human_gate.h"

#include "decisions/decisions.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <thread>

using namespace brek;
using json = nlohmann::json;
using session_tools::Caller;

namespace {

std::vector<std::pair<std::string, std::string>> s_calls;
std::string s_answer;

char* fake_gate(const char* action, const char* payload) {
    s_calls.emplace_back(action, payload);
    return ::strdup(s_answer.c_str());
}

class HumanGate : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        s_calls.clear();
        mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &fake_gate);
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, nullptr);
        RegistryTest::TearDown();
    }
    int64_t session(const std::string& name, const std::string& path, const std::string& role = "engineer") {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id);
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {} WHERE id = {}", role, 100 + *id, *id));
        return *id;
    }
};

}  // namespace

TEST_F(HumanGate, BadQuestionsNeverReachTheGate) {
    const struct {
        json args;
        const char* error;
    } cases[] = {
        {{{"prompt", "p"}}, "missing 'reason'"},
        {{{"reason", "r"}, {"prompt", 3}}, "missing 'prompt'"},
        {{{"reason", "r"}, {"prompt", " \n "}}, "'prompt' is empty — give the user a concrete question"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(human_gate::tool_await_human(c.args, Caller::app()).error().message, c.error) << c.args.dump();
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(HumanGate, AManagersQuestionOpensTheGateAndItsDecision) {
    const int64_t mgr = session("boss", "/work/shop", "manager");
    s_answer = R"({"prompt_id":"p-1","status":"awaiting_human"})";
    auto r = human_gate::tool_await_human({{"reason", "2fa"}, {"prompt", "Code? "}, {"hint", "  "}}, Caller::session(mgr));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, s_answer);
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].first, "request");
    EXPECT_EQ(s_calls[0].second,
              R"({"from_machine":"local","from_session":"boss","hint":"  ","prompt":"Code? ","reason":"2fa"})");
    EXPECT_TRUE(decisions::find_open("p-1"));

    // Going on closes the decision; "resume" is the same tool.
    s_answer = R"({"prompt_id":"p-1","status":"resumed"})";
    ASSERT_TRUE(human_gate::tool_resume_gate({{"prompt_id", "p-1"}}));
    EXPECT_EQ(s_calls.back(), std::make_pair(std::string("resume"), std::string(R"({"prompt_id":"p-1"})")));
    EXPECT_FALSE(decisions::find_open("p-1"));
    auto via_name = mcp_handler::tool_table().find("resume");
    ASSERT_TRUE(via_name);

    // An answer that is not an open question records nothing.
    s_answer = "busy: held by eng-2";
    EXPECT_EQ(*human_gate::tool_await_human({{"reason", "r"}, {"prompt", "again?"}}, Caller::session(mgr)), s_answer);
    s_answer = "{}";
    EXPECT_EQ(*human_gate::tool_gate_status(), "{}");
    EXPECT_EQ(s_calls.back().first, "status");
}

TEST_F(HumanGate, AnEngineersQuestionGoesToItsManagerNotTheGate) {
    const int64_t mgr = session("boss", "/work/shop", "manager");
    const int64_t eng = session("eng", "/work/shop");
    auto r = human_gate::tool_await_human({{"reason", "approval"}, {"prompt", "Drop the table?"}, {"hint", "prod"}},
                                          Caller::session(eng));
    ASSERT_TRUE(r) << r.error().message;
    auto answer = json::parse(*r);
    EXPECT_EQ(answer["tool"], "await_human");
    EXPECT_EQ(answer["to_session_id"], mgr);
    EXPECT_TRUE(s_calls.empty());
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back().body, "[await_human] approval: Drop the table? (hint: prod)");

    // Without a gate the Manager's own question fails with the gate's words.
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, nullptr);
    auto none = human_gate::tool_await_human({{"reason", "r"}, {"prompt", "p"}}, Caller::session(mgr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "human gate not available (callback not registered — is the app running?)");
}

namespace {
char* null_gate(const char*, const char*) { return nullptr; }
std::atomic<int> s_inside{0}, s_most_inside{0};
char* slow_gate(const char*, const char*) {
    const int now = ++s_inside;
    s_most_inside = std::max(s_most_inside.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --s_inside;
    return ::strdup("{\"status\":\"ok\"}");
}
}  // namespace

TEST_F(HumanGate, GateCallsRunOneAtATimeAndANullAnswerIsEmpty) {
    s_answer = "{\"holder\":\"x\xff\"}";
    EXPECT_EQ(*mcp_handler::call_human_gate("status", "{}"), "{\"holder\":\"x\xef\xbf\xbd\"}");
    EXPECT_EQ(mcp_handler::call_human_gate("status", std::string_view("{\0}", 3)).error().message,
              "nul byte found in provided data at position: 1");
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &null_gate);
    EXPECT_EQ(*mcp_handler::call_human_gate("status", "{}"), "{}");
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &slow_gate);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([] { (void)mcp_handler::call_human_gate("status", "{}"); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(s_most_inside, 1);
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, nullptr);
    EXPECT_EQ(mcp_handler::call_human_gate("status", "{}").error().message,
              "human gate not available (callback not registered — is the app running?)");
}
