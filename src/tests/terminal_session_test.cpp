// What a terminal's output reaches after the emulator: the ambient detector
// (only while the central stream is off and the terminal has a session name)
// and the notify-user routing of OSC 777 notifications.

#include "central_stream/central_stream.h"
#include "terminal_session/terminal_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace brek;

namespace {

struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> ambient;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> notes;  // session, title, body, key
};

class TerminalOutput : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = terminal_session::Session::start_command("/bin/sh", std::vector<std::string>{"-c", "sleep 30"},
                                                                {}, 80, 24);
        ASSERT_TRUE(started) << started.error().message;
        session = std::move(*started);
        terminal_session::output_handlers().set(terminal_session::OutputHandlers{
            [this](const std::string& s, std::string_view chunk) {
                std::lock_guard l(seen.lock);
                seen.ambient.emplace_back(s, std::string(chunk));
            },
            [this](const std::string& s, const terminal::PendingNotify& n, const std::string& key) {
                std::lock_guard l(seen.lock);
                seen.notes.emplace_back(s, n.title, n.body, key);
            }});
    }
    void TearDown() override { ::unsetenv("BREK_CENTRAL_STREAM"); }

    void feed(std::string_view bytes) {
        session->process(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    static void stream(bool on) {
        ::setenv("BREK_CENTRAL_STREAM", on ? "1" : "0", 1);
        central_stream::detail::reset_switch_cache();
    }

    std::unique_ptr<terminal_session::Session> session;
    Seen seen;
};

TEST_F(TerminalOutput, AmbientDetectionGetsNamedOutputWhileTheCentralStreamIsOff) {
    stream(false);
    feed("before a name\r\n");
    session->set_session_name("work");
    feed("hello\r\n");
    stream(true);
    feed("read by the stream instead\r\n");
    ASSERT_EQ(seen.ambient.size(), 1u);
    EXPECT_EQ(seen.ambient[0], (std::pair<std::string, std::string>{"work", "hello\r\n"}));
}

TEST_F(TerminalOutput, Osc777NotificationsGoToTheNotifyUserRouting) {
    feed("\x1b]777;notify;Build;done in 3 s\x07");
    session->set_session_name("work");
    feed("\x1b]777;notify;Tests;all green\x1b\\");
    ASSERT_EQ(seen.notes.size(), 2u);
    EXPECT_EQ(seen.notes[0], std::make_tuple(std::string("unknown"), std::string("Build"), std::string("done in 3 s"),
                                             std::string("brek.osc.unknown.Build")));
    EXPECT_EQ(seen.notes[1], std::make_tuple(std::string("work"), std::string("Tests"), std::string("all green"),
                                             std::string("brek.osc.work.Tests")));
}

}  // namespace
