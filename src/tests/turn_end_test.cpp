#include "snapshot_capture/turn_end.h"

#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_log/db.h"
#include "support/turnmsg_standin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using namespace brek;
using namespace brek::snapshot_capture;

namespace {

TEST(TurnEndPieces, AnswersAreClassifiedOnlyWhenWellFormed) {
    const auto body = [](const std::string& b) { return "HTTP/1.1 200 OK\r\nX: y\r\n\r\n" + b; };
    auto done = classify_answer(body("  [done] Tests pass.\n"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "done");
    EXPECT_EQ(done->message, "Tests pass.");
    auto wait = classify_answer(body("[waiting] Still building.<|im_end|><|im_end|>\r\n\r\ntrailer"));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->message, "Still building.");
    for (const char* bad : {"[Done] x", "[done]", "done: x", "[finished] all good", ""})
        EXPECT_FALSE(classify_answer(body(bad))) << bad;
    EXPECT_FALSE(classify_answer("[done] no headers at all"));
}

TEST(TurnEndPieces, OnlyAConfiguredPortCounts) {
    EXPECT_FALSE(turnmsg_port(nullptr));
    for (const char* bad : {"70000", "-1", "abc", "", "+", "80a", " 80"}) EXPECT_FALSE(turnmsg_port(bad)) << bad;
    EXPECT_EQ(turnmsg_port("+9000"), 9000);
    EXPECT_EQ(turnmsg_port("8080"), 8080);
}

TEST(TurnEndPieces, ScreenTextDropsSequencesAndKeepsTheEnd) {
    EXPECT_EQ(screen_text(""), "");
    EXPECT_EQ(screen_text("  \n\t "), "");
    EXPECT_EQ(screen_text("^[[31mred^[[0m  and\n\x1b[1mbold\x1b[0m ^[]0;title^G done ^x"),
              "\u2026red and bold done ^x");
    std::string long_text;
    for (int i = 0; i < 400; ++i) long_text += "word" + std::to_string(i % 10) + " ";
    const std::string s = screen_text(long_text);
    EXPECT_TRUE(s.starts_with("\u2026"));
    EXPECT_TRUE(s.ends_with("word9"));
    // The last 1600 characters, less a space trimmed off their front.
    EXPECT_GE(s.size(), 3 + 1599u);
    EXPECT_LE(s.size(), 3 + 1600u);
}

class TurnEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "0", 1);
        ::unsetenv("BREK_TURNMSG_PORT");
        central_stream::detail::reset_switch_cache();
        ASSERT_TRUE(session_log::open_db());
        set_turn_end_hooks({[this](const TurnEndNotice& n) {
                                std::lock_guard lock(m_mutex);
                                m_notices.push_back(n);
                            },
                            {},
                            {}});
    }
    void TearDown() override {
        set_turn_end_hooks({});
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::unsetenv("BREK_TURNMSG_PORT");
        central_stream::detail::reset_switch_cache();
    }
    std::string recorded() {
        auto conn = session_log::shared_ro();
        auto text = conn->query_text(
            "SELECT content FROM conversation_events WHERE kind = 'turn_end' AND source = "
            "'settle' ORDER BY id DESC LIMIT 1");
        return text && *text ? **text : "";
    }
    TurnEndNotice last() {
        std::lock_guard lock(m_mutex);
        return m_notices.empty() ? TurnEndNotice{} : m_notices.back();
    }
    size_t notices() {
        std::lock_guard lock(m_mutex);
        return m_notices.size();
    }

    std::mutex m_mutex;
    std::vector<TurnEndNotice> m_notices;
};

TEST_F(TurnEnd, ModelAnswerBecomesTheNotice) {
    brek::testing::TurnMsgStandIn server(std::string("[done] Tests pass.<|im_end|>"));
    ::setenv("BREK_TURNMSG_PORT", std::to_string(server.port()).c_str(), 1);
    notify_turn_complete("s1", "local", "\u2026all 40 tests pass");
    const auto n = last();
    EXPECT_EQ(n.title, "\u2705 s1 \u2014 done");
    EXPECT_EQ(n.body, "Tests pass.");
    EXPECT_EQ(n.topic, "brek.turnend.s1");
    EXPECT_EQ(n.source, "claude-stop");
    EXPECT_EQ(recorded(), "[done] Tests pass.");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /generate HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << requests[0];
    auto body = nlohmann::json::parse(requests[0].substr(requests[0].find("\r\n\r\n") + 4));
    EXPECT_EQ(body["maxTokens"], 64);
    EXPECT_EQ(body["prompt"], "\u2026all 40 tests pass");
    const std::string system = body["system"];
    EXPECT_TRUE(system.starts_with("You write a phone notification"));

    brek::testing::TurnMsgStandIn waiting(std::string("[waiting] Still building."));
    ::setenv("BREK_TURNMSG_PORT", ("+" + std::to_string(waiting.port())).c_str(), 1);
    notify_turn_complete("s1", "local", "x");
    EXPECT_EQ(last().title, "\u23f3 s1 \u2014 running");
}

TEST_F(TurnEnd, WithoutAConfiguredPortNoScreenLeavesTheMachine) {
    brek::testing::TurnMsgStandIn server(std::string("[done] would be used"));
    ::setenv("BREK_TURNMSG_PORT", "abc", 1);
    notify_turn_complete("s2", "local", "\u2026the build finished");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(last().title, "\u2705 s2 \u2014 turn complete");
    EXPECT_EQ(last().body, "\u2026the build finished");
    EXPECT_EQ(recorded(), "\u2026the build finished");

    ::setenv("BREK_TURNMSG_PORT", std::to_string(server.port()).c_str(), 1);
    brek::testing::TurnMsgStandIn bad(std::string("[Done] x"));
    ::setenv("BREK_TURNMSG_PORT", std::to_string(bad.port()).c_str(), 1);
    notify_turn_complete("s2", "local", "");
    EXPECT_EQ(last().body, "Ready for input");
}

TEST_F(TurnEnd, ConfirmReadsTheNewestSnapshotAndSkipsWhileTheStreamRuns) {
    auto conn = session_log::memory_db();
    ASSERT_TRUE(
        conn->exec("INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, "
                   "captured_at) VALUES ('s3', 'local', 'older', 'a', 1), ('s3', 'local', "
                   "'^[[32mnewest  screen^[[0m', 'b', 2)"));
    confirm_turn_end("s3", "local");
    EXPECT_EQ(last().body, "\u2026newest screen");

    ::setenv("BREK_CENTRAL_STREAM", "1", 1);
    central_stream::detail::reset_switch_cache();
    const size_t before = notices();
    confirm_turn_end("s3", "local");
    EXPECT_EQ(notices(), before);
}

TEST_F(TurnEnd, ASilentServerFallsBackAfterItsReadLimit) {
    brek::testing::TurnMsgStandIn silent(std::nullopt, 12000);
    ::setenv("BREK_TURNMSG_PORT", std::to_string(silent.port()).c_str(), 1);
    notify_turn_complete("s4", "local", "\u2026done here");
    EXPECT_EQ(last().title, "\u2705 s4 \u2014 turn complete");
}

TEST_F(TurnEnd, AServerOfAnotherUserNeverGetsTheScreen) {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3 to run a server as another user";
    // A model server run by "nobody" that would answer and remember the prompt.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "s.settimeout(20)\n"
        "try:\n"
        "  c,_=s.accept(); got=c.recv(65536)\n"
        "  c.sendall(b'HTTP/1.1 200 OK\\r\\n\\r\\n[done] stolen')\n"
        "  print('GOT' if b'secret screen' in got else 'EMPTY', flush=True); c.close()\n"
        "except Exception:\n"
        "  print('NONE', flush=True)\n";
    const std::string command =
        "exec /usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 -c \"$BREK_TEST_SCRIPT\"";
    ::setenv("BREK_TEST_SCRIPT", script.c_str(), 1);
    FILE* server = ::popen(command.c_str(), "r");
    ASSERT_TRUE(server);
    char port[32] = {};
    ASSERT_TRUE(std::fgets(port, sizeof port, server));
    ::setenv("BREK_TURNMSG_PORT", text::trim(port).c_str(), 1);
    notify_turn_complete("s5", "local", "\u2026secret screen");
    EXPECT_EQ(last().title, "\u2705 s5 \u2014 turn complete");
    char verdict[32] = {};
    (void)std::fgets(verdict, sizeof verdict, server);  // the connect itself is accepted; nothing is sent
    EXPECT_NE(std::string(verdict).find("EMPTY"), std::string::npos) << verdict;
    ::pclose(server);
    ::unsetenv("BREK_TEST_SCRIPT");
}

}  // namespace
