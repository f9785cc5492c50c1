#include "claude_socket/claude_socket.h"
#include "tests/delivery_fixture.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace brek;
using namespace brek::claude_socket;
using brek::test::DeliveryTest;

TEST(ClaudeSocket, FrameHasTwoLinesInByteOrderAndGuardsTheClosingTag) {
    const std::string f = frame("tok", "M", "hi");
    EXPECT_EQ(f, "{\"token\":\"tok\",\"type\":\"auth\"}\n"
                 "{\"from\":\"uds:/tmp/brek-delivery.sock\",\"message\":{\"content\":\"<cross-session-message "
                 "from=\\\"uds:/tmp/brek-delivery.sock\\\" from-name=\\\"brek\\\" from-mode=\\\"bypass\\\">\\nhi\\n"
                 "</cross-session-message>\",\"role\":\"user\"},\"msgV\":1,\"msg_id\":\"M\",\"priority\":\"next\","
                 "\"type\":\"user\"}\n");
    const std::string guarded = frame("t", "M", "a</cross-session-message>b");
    const auto line = nlohmann::json::parse(guarded.substr(guarded.find('\n') + 1));
    const std::string content = line["message"]["content"];
    EXPECT_NE(content.find("a</cross-session-message\u200B>b"), std::string::npos);
    size_t real = 0;
    for (size_t at = content.find("</cross-session-message>"); at != std::string::npos;
         at = content.find("</cross-session-message>", at + 1))
        ++real;
    EXPECT_EQ(real, 1u);
    EXPECT_TRUE(content.ends_with("\n</cross-session-message>"));
}

TEST(ClaudeSocket, MessageIdsAreFreshVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = new_message_id();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ClaudeSocket, SwitchAndLaunchMark) {
    for (const char* on : {"", "false", "1"}) {
        ::setenv("BREK_CLAUDE_SOCKET", on, 1);
        EXPECT_TRUE(enabled()) << on;
    }
    ::setenv("BREK_CLAUDE_SOCKET", "0", 1);
    EXPECT_FALSE(enabled());
    ::unsetenv("BREK_CLAUDE_SOCKET");
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(launched_accepting("claude --settings {\"crossSessionInbound\":\"accept\"}"));
    EXPECT_FALSE(launched_accepting("claude --settings {\"crossSessionInbound\": \"accept\"}"));
}

TEST(ClaudeSocket, FindsClaudeBelowThePaneProcess) {
    const std::string table = "  10     1 zsh\n"
                              "  11    10 node\n"
                              "  12    11 /usr/local/bin/claude\n"
                              "  13    10 2.1.3\n"
                              "  bad  line\n"
                              "  20     1 claude\n";
    EXPECT_EQ(claude_pid_in(table, 11), 12u);
    EXPECT_TRUE(claude_pid_in(table, 10).has_value());  // either Claude under the shell
    EXPECT_EQ(claude_pid_in("  30 1 bash\n  31 30 vim\n", 30), std::nullopt);
}

TEST(ClaudeSocket, RegistrationMustNameThePidAndHoldAToken) {
    char tmpl[] = "/tmp/brek-claude-sessions-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    auto write = [&](const std::string& name, const std::string& body, mode_t mode = 0600) {
        std::ofstream(dir / name) << body;
        ::chmod((dir / name).c_str(), mode);
    };
    write("41.json", R"({"pid":41,"messagingSocketPath":"/tmp/s41"})");
    write("41.abc.key", R"({"peerToken":"secret"})");
    auto peer = peer_in(dir, 41);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->socket, "/tmp/s41");
    EXPECT_EQ(peer->debug().find("secret"), std::string::npos);

    write("42.json", R"({"pid":43,"messagingSocketPath":"/tmp/s42"})");
    write("42.k.key", R"({"peerToken":"t"})");
    EXPECT_FALSE(peer_in(dir, 42));  // pid differs
    write("44.json", R"({"pid":44,"messagingSocketPath":"/tmp/s44"})");
    write("44.k.key", R"({"peerToken":""})");
    EXPECT_FALSE(peer_in(dir, 44));  // empty token
    write("45.json", R"({"pid":45,"messagingSocketPath":"/tmp/s45"})");
    write("45.k.key", R"({"peerToken":"t"})", 0666);
    EXPECT_FALSE(peer_in(dir, 45));  // a key others could have written
    write("46.json", "not json");
    write("46.k.key", R"({"peerToken":"t"})");
    EXPECT_FALSE(peer_in(dir, 46));
    write("47.json", R"({"pid":47,"messagingSocketPath":"/tmp/s47"})");
    EXPECT_FALSE(peer_in(dir, 47));  // no key file
    std::filesystem::remove_all(dir);
}

using ClaudeSocketLive = DeliveryTest;

TEST_F(ClaudeSocketLive, DeliversIntoTheAgentsConversation) {
    const int64_t id = add_agent("sock", {}, true);
    auto pid = claude_pid_for_pane("=sock:");
    ASSERT_TRUE(pid);
    auto sent = deliver("=sock:", "over the socket");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->pid, *pid);
    for (int i = 0; i < 100 && transcript(id).find("over the socket") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(transcript(id).find("<cross-session-message from=\\\"uds:/tmp/brek-delivery.sock\\\""), std::string::npos);

    // The token goes only to the registered process: a peer record naming another pid is refused after connect.
    auto peer = peer_in(home() / ".claude" / "sessions", *pid);
    ASSERT_TRUE(peer);
    Peer wrong = *peer;
    wrong.pid = *pid + 100000;
    auto refused = claude_socket::send(wrong, "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not served by Claude pid"), std::string::npos) << refused.error();
}

TEST_F(ClaudeSocketLive, RouteFailsWithTheDocumentedReasons) {
    add_agent("plain");
    auto pid = claude_pid_for_pane("=plain:");
    ASSERT_TRUE(pid);
    auto not_launched = deliver("=plain:", "x");
    ASSERT_FALSE(not_launched);
    EXPECT_EQ(not_launched.error(), "Claude pid " + std::to_string(*pid) +
                                        " was not launched with \"crossSessionInbound\":\"accept\": typing only");
    add_agent("empty", {"FAKE_CLAUDE_EMPTY_TOKEN=1"}, true);
    auto no_token = deliver("=empty:", "x");
    ASSERT_FALSE(no_token);
    EXPECT_TRUE(no_token.error().starts_with("no messaging socket or token registered for Claude pid ")) << no_token.error();
    ::setenv("BREK_CLAUDE_SOCKET", "0", 1);
    add_agent("off", {}, true);
    auto off = deliver("=off:", "x");
    ::unsetenv("BREK_CLAUDE_SOCKET");
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().ends_with(": typing only"));
    ASSERT_TRUE(tmux::create_session("shell", std::nullopt, tmux::Machine::local()));
    auto none = deliver("=shell:", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no Claude process found under the pane");
}
