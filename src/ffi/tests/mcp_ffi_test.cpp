// The tool server through the flat interface: requests in and answers out as
// the app's front door and components use them, and the callback registrations.

#include "brek.h"
#include "tests/home_fixture.h"
#include "tests/http_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class McpFlatTest : public ::testing::Test {
protected:
    void TearDown() override {
        brek_mcp_server_stop();
        brek_set_human_gate_fn(nullptr);
        brek_set_speak_fn(nullptr);
        brek_set_session_renamed_fn(nullptr);
    }
    brek::testing::TestHome m_home;
};

std::string take(char* s) {
    if (!s) return "<null>";
    std::string out(s);
    brek_free_string(s);
    return out;
}

char* gate_answers(const char*, const char*) {
    const char* text = "{\"holder\":\"nobody\"}";
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
}

TEST_F(McpFlatTest, RequestsAnswersAndSilence) {
    EXPECT_EQ(take(brek_mcp_handle(R"({"jsonrpc":"2.0","id":7,"method":"ping"})")), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(take(brek_mcp_handle(R"({"jsonrpc":"2.0","method":"ping"})")), "<null>");
    EXPECT_EQ(take(brek_mcp_handle(nullptr)), "<null>");
    EXPECT_EQ(take(brek_mcp_handle("\xff")), "<null>");
    EXPECT_EQ(take(brek_mcp_handle_category(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "notes")),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(take(brek_mcp_handle_origin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", nullptr)),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpFlatTest, RegisteredHumanGateAnswersOverTheFrontDoor) {
    brek_set_human_gate_fn(&gate_answers);
    ASSERT_EQ(brek_mcp_server_start(0), 0);
    const uint16_t port = brek_mcp_server_port();
    ASSERT_NE(port, 0);
    auto a = brek::testing::http_post(
        port, "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"gate_status"}})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"holder\":\"nobody\"}","type":"text"}]}})");
    brek_mcp_server_stop();
    EXPECT_EQ(brek_mcp_server_port(), 0);
}

const char* s_gate_text = "";
char* gate_says(const char*, const char*) {
    char* out = static_cast<char*>(std::malloc(std::strlen(s_gate_text) + 1));
    std::strcpy(out, s_gate_text);
    return out;
}
std::vector<std::string> s_spoken;
int s_renamed = 0;

TEST_F(McpFlatTest, SpeechAndRenamesReachTheApp) {
    brek_set_human_gate_fn(&gate_says);
    brek_set_speak_fn([](const char* text) { s_spoken.emplace_back(text); });
    brek_set_session_renamed_fn([] { ++s_renamed; });
    ASSERT_EQ(brek_mcp_server_start(0), 0);
    const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"gate_status"}})";

    s_gate_text = "__SPEAK__:Build finished";
    auto spoken = brek::testing::http_post(brek_mcp_server_port(), "/mcp", call);
    EXPECT_EQ(spoken.body, R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Speaking: \"Build finished\"","type":"text"}]}})");
    EXPECT_EQ(s_spoken, (std::vector<std::string>{"Build finished"}));

    s_gate_text = R"({"named":true,"session_name":"voice pill fix"})";
    EXPECT_EQ(brek::testing::http_post(brek_mcp_server_port(), "/mcp", call).status, 200);
    EXPECT_EQ(s_renamed, 1);

    // Uninstalled, a marked answer is still confirmed and nothing is called.
    brek_set_speak_fn(nullptr);
    s_gate_text = "__SPEAK__:again";
    EXPECT_EQ(brek::testing::http_post(brek_mcp_server_port(), "/mcp", call).status, 200);
    EXPECT_EQ(s_spoken.size(), 1u);
}

}  // namespace
