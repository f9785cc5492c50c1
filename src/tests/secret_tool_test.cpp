// The secret tool through the tool server, with a stand-in for the
// application's secret store: names for any local caller, a value only for a
// proven session with the user's consent, nothing for another machine.

#include "decisions/decisions.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/secret.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace brek;
using nlohmann::json;

namespace {

struct StoreCall {
    std::string action;
    std::string payload;
};
std::vector<StoreCall> s_calls;
std::string s_answer = R"({"value":"hunter2"})";

char* dup(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
char* store(const char* action, const char* payload) {
    s_calls.push_back({action, payload});
    return dup(s_answer);
}

class SecretTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        s_calls.clear();
        s_answer = R"({"value":"hunter2"})";
        mcp_handler::register_callback(mcp_handler::SECRET_FN, &store);
        mcp_handler::detail::set_secret_wait(std::chrono::seconds(10));
        auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
        ASSERT_TRUE(id);
        m_agent = *id;
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::SECRET_FN, nullptr);
        mcp_handler::detail::forget_secret_asks();
        decisions::detail::reset_for_tests();
        RegistryTest::TearDown();
    }
    // A call as a front door hands it on: proven unless said otherwise.
    std::pair<bool, std::string> call(json arguments, bool proven = true, const std::string& name = "brek_secret") {
        arguments["from_session_id"] = m_agent;
        mcp_handler::RequestSource door;
        door.proven = proven;
        const json out =
            mcp_handler::handle_tools_call(json(1), {{"name", name}, {"arguments", arguments}}, door)["result"];
        return {!out.value("isError", false), out["content"][0]["text"].get<std::string>()};
    }
    // Answers the first open secret question the way the user would.
    std::thread answer_when_asked(std::string answer) {
        return std::thread([answer] {
            for (int i = 0; i < 500; ++i) {
                for (const auto& d : decisions::open_list())
                    if (d.id.starts_with("mac-ask-secret-")) {
                        (void)decisions::answer(d.id, answer);
                        return;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    int64_t m_agent = 0;
};

}  // namespace

TEST_F(SecretTool, ListGoesToTheStoreWithTheProvenCallerAndItsArgumentsAsGiven) {
    auto [ok, text] = call({{"name", "  github token "}, {"field", " user "}, {"reason", 42}}, true, "secret");
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].action, "list");
    EXPECT_EQ(s_calls[0].payload, R"({"caller":"Session )" + std::to_string(m_agent) +
                                      R"(","field":" user ","name":"github token","reason":""})");
    // An id written into the arguments by a caller nobody proved names nobody.
    call(json::object(), false);
    EXPECT_EQ(json::parse(s_calls.back().payload)["caller"], "An agent");
}

TEST_F(SecretTool, RefusalsReachNoStore) {
    struct Case {
        json arguments;
        bool proven;
        std::string text;
    } cases[] = {
        {{{"action", "get"}, {"name", "   "}}, true, "secret: missing 'name' (see secret { action: \"list\" })"},
        {{{"action", "get"}, {"name", "github"}},
         false,
         "secret: a value goes only to an agent session this computer can vouch for; call it from the agent's own "
         "pane"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.arguments, c.proven), std::make_pair(false, c.text));
    const json relayed = json::parse(*mcp_handler::handle_request_with_origin(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"secret","arguments":{"action":"list"}}})",
        "studio"));
    EXPECT_EQ(relayed["result"]["content"][0]["text"],
              "secret: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    EXPECT_TRUE(s_calls.empty());
    EXPECT_TRUE(decisions::open_list().empty());
}

TEST_F(SecretTool, AValueNeedsTheUsersYesAndTheLogNeverHoldsIt) {
    brek::testing::LogCapture logs;
    auto approve = answer_when_asked("approve");
    auto [ok, text] = call({{"action", "get"}, {"name", "github"}, {"reason", "push the release"}});
    approve.join();
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(text.find("hunter2"), std::string::npos);
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].action, "get");
    EXPECT_TRUE(logs.contains("secret: 'github' read for session " + std::to_string(m_agent) + " (push the release)"));
    EXPECT_FALSE(logs.contains("hunter2"));

    // The approval was for that read: the next one asks again, and a no sends nothing.
    auto deny = answer_when_asked("deny");
    EXPECT_EQ(call({{"action", "get"}, {"name", "github"}}),
              std::make_pair(false, std::string("secret: the user did not allow reading 'github'")));
    deny.join();
    EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(SecretTool, AnUnansweredQuestionStaysOpenForTheNextCall) {
    mcp_handler::detail::set_secret_wait(std::chrono::milliseconds(100));
    EXPECT_EQ(call({{"action", "get"}, {"name", "npm"}}).second,
              "secret: waiting for the user to allow reading 'npm' (asked in Brek's decisions and on the phone); call "
              "again once they have answered");
    ASSERT_EQ(decisions::open_list().size(), 1u);
    const auto asked = decisions::open_list()[0];
    EXPECT_EQ(asked.name, "Secret request");
    EXPECT_EQ(asked.question, "Session " + std::to_string(m_agent) + " asks to read the secret 'npm'. Allow this once?");
    // The asking agent cannot answer for the user.
    EXPECT_FALSE(std::holds_alternative<decisions::Outcome::Taken>(
        decisions::answer_with(asked.id, "approve", decisions::Answerer::session(m_agent)).value));
    call({{"action", "get"}, {"name", "npm"}});
    EXPECT_EQ(decisions::open_list().size(), 1u);  // asked once, however often it is called
    (void)decisions::answer(asked.id, "approve");
    auto [ok, text] = call({{"action", "get"}, {"name", "npm"}});
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(SecretTool, NamesTheUserAllowedNeedNoQuestion) {
    std::filesystem::create_directories(m_dir / ".brek");
    std::ofstream(m_dir / ".brek/secret-grants.json")
        << R"({"names":["openai"],"sessions":{")" << m_agent << R"(":["github"],"999":["npm"]}})";
    for (const char* name : {"openai", "github"}) {
        auto [ok, text] = call({{"action", "get"}, {"name", name}});
        EXPECT_TRUE(ok) << name << ": " << text;
    }
    EXPECT_TRUE(decisions::open_list().empty());
    // Another session's allowance is not this one's.
    mcp_handler::detail::set_secret_wait(std::chrono::milliseconds(50));
    EXPECT_FALSE(call({{"action", "get"}, {"name", "npm"}}).first);
    EXPECT_EQ(decisions::open_list().size(), 1u);
}

TEST_F(SecretTool, TheCoresOwnReadTakesOnlyAStringValue) {
    EXPECT_EQ(mcp_handler::protected_secret("gmail-smtp:me@example.com", "Gmail inbox login"), "hunter2");
    EXPECT_EQ(s_calls.back().payload,
              R"x({"caller":"Brek (Gmail inbox)","name":"gmail-smtp:me@example.com","reason":"Gmail inbox login"})x");
    for (const char* answer : {R"({"error":"locked"})", R"({"value":5})", "not json", "{}"}) {
        s_answer = answer;
        EXPECT_FALSE(mcp_handler::protected_secret("x", "y")) << answer;
    }
}
