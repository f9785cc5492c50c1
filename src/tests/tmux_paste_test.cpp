#include "base/paths.h"
#include "tests/support/tmux_world.h"
#include "tmux/control.h"
#include "tmux/panes.h"
#include "tmux/paste.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace brek;
using brek::test::TmuxWorld;
using tmux::Machine;

namespace {

process::Deadline ten() { return process::Deadline::after(std::chrono::seconds(10)); }

// A session whose pane runs `program` in raw mode, writing every byte it gets to `sink`.
void pane_recording(const std::string& session, const std::string& program, const std::filesystem::path& sink) {
    ASSERT_TRUE(tmux::create_session(session, std::nullopt, Machine::local()));
    const std::string script = "stty raw -echo; exec " + program + " > '" + sink.string() + "'";
    ASSERT_TRUE(tmux::run_on_before({"respawn-pane", "-k", "-t", "=" + session + ":", "sh", "-c", script},
                                    Machine::local(), ten()));
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(sink) &&
            tmux::pane_command(session, Machine::local()).value_or("") != "sh")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_until(const std::filesystem::path& p, const std::string& suffix) {
    std::string got;
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(p, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
        if (got.ends_with(suffix)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

std::string buffers() {
    return tmux::run_on_before({"list-buffers", "-F", "#{buffer_name}"}, Machine::local(), ten()).value_or("?");
}

}  // namespace

TEST(TmuxPaste, LongMessageArrivesWholeThenEnter) {
    TmuxWorld w;
    const auto sink = w.root / "got";
    pane_recording("agent", "cat", sink);
    std::string message;
    for (int i = 0; message.size() < 10000; ++i) message += "word" + std::to_string(i) + " 'quote' $HOME; ";
    message.resize(10000);
    ASSERT_TRUE(tmux::send_message_to_pane("agent", message, Machine::local()));
    EXPECT_EQ(read_until(sink, "\r"), message + "\r");
    EXPECT_EQ(buffers(), "");  // the paste deleted its buffer
}

TEST(TmuxPaste, DeadPaneGivesAnErrorAndLeavesNoBuffer) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("keep", std::nullopt, Machine::local()));
    ASSERT_TRUE(tmux::create_session("doomed", std::nullopt, Machine::local()));
    ASSERT_TRUE(tmux::kill_session("doomed", Machine::local()));
    auto sent = tmux::send_message_to_pane("doomed", "hello", Machine::local());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message.starts_with("tmux paste-buffer failed: ")) << sent.error().message;
    EXPECT_EQ(buffers(), "");

    auto bad = tmux::send_message_to_pane("bad name", "hello", Machine::local());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid tmux session name");
    EXPECT_FALSE(tmux::send_message_to_pane("%99999", "hello", Machine::local()));
    EXPECT_EQ(buffers(), "");
}

TEST(TmuxPaste, LiteralKeysOver200BytesGoThroughABufferWithoutEnter) {
    TmuxWorld w;
    const auto sink = w.root / "got";
    pane_recording("keys", "cat", sink);
    const std::string direct(200, 'a');
    ASSERT_TRUE(tmux::send_keys("keys", direct, true, Machine::local()));
    EXPECT_EQ(read_until(sink, direct), direct);
    const std::string buffered(201, 'b');
    ASSERT_TRUE(tmux::send_keys("keys", buffered, true, Machine::local()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_until(sink, buffered), direct + buffered);  // no Enter followed
    EXPECT_EQ(buffers(), "");
}

TEST(TmuxPaste, ClaudePaneIsTypedInSanitisedChunks) {
    TmuxWorld w;
    const auto sink = w.root / "got";
    const auto claude = w.root / "claude";
    std::filesystem::create_symlink("/bin/cat", claude);
    pane_recording("cc", claude.string(), sink);
    ASSERT_TRUE(tmux::is_claude_pane(tmux::pane_command("cc", Machine::local()).value_or("")));

    std::string message = "/help\tme\r\nnext line\a";
    for (int i = 0; i < 100; ++i) message += " chunk" + std::to_string(i);
    std::string expected = " /help me\nnext line";
    for (int i = 0; i < 100; ++i) expected += " chunk" + std::to_string(i);
    ASSERT_GT(expected.size(), 800u);  // three chunks
    ASSERT_TRUE(tmux::send_message_to_pane("cc", message, Machine::local()));
    EXPECT_EQ(read_until(sink, "\r"), expected + "\r");
    EXPECT_EQ(buffers(), "");
}

TEST(TmuxPaste, FailedTypedPasteDropsTheRestAndSendsNoEnter) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("gone", std::nullopt, Machine::local()));
    ASSERT_TRUE(tmux::create_session("other", std::nullopt, Machine::local()));
    auto names = tmux::prepare_typed_message(std::string(1000, 'x'), Machine::local());
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 3u);
    ASSERT_TRUE(tmux::kill_session("gone", Machine::local()));
    auto sent = tmux::submit_typed_message("gone", *names, Machine::local());
    ASSERT_FALSE(sent);
    // The failed chunk's buffer stays for the caller; the later ones are gone.
    EXPECT_EQ(buffers(), (*names)[0] + "\n");
    tmux::discard_buffers(*names, Machine::local());
    EXPECT_EQ(buffers(), "");
}

TEST(TmuxPaste, RemotePasteOverSsh) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    const auto sink = w.root / "got";
    pane_recording("far-agent", "cat", sink);
    const Machine far = w.remote();
    const std::string message = "from afar: it's \"quoted\" $(not run) `nor this`";
    auto sent = tmux::send_message_to_pane("far-agent", message, far);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(read_until(sink, "\r"), message + "\r");
    EXPECT_EQ(buffers(), "");
    // The buffer name reaches the remote shell quoted.
    auto odd = tmux::load_buffer_from_stdin("x;touch pwned", "data", far);
    EXPECT_TRUE(odd) << odd.error().message;
    EXPECT_FALSE(std::filesystem::exists(w.home / "pwned"));
    EXPECT_EQ(buffers(), "x;touch pwned\n");
}

// Messages to this computer's panes go through one persistent control-mode
// client of the hidden session, which no listing shows, and no file of the
// message stays behind.
TEST(TmuxPaste, LocalMessagesShareOneControlClient) {
    TmuxWorld w;
    const auto sink = w.root / "got";
    pane_recording("agent", "cat", sink);
    ASSERT_TRUE(tmux::send_message_to_pane("agent", "first", Machine::local()));
    ASSERT_TRUE(tmux::send_message_to_pane("agent", "second\nline", Machine::local()));
    EXPECT_EQ(read_until(sink, "line\r"), "first\rsecond\rline\r");  // a paste without -r sends line ends as Enter
    auto clients = tmux::run_on_before({"list-clients", "-F", "#{client_control_mode} #{session_name}"},
                                       Machine::local(), ten());
    ASSERT_TRUE(clients);
    EXPECT_EQ(*clients, "1 _brek_cc\n");
    auto sessions = tmux::list_sessions(Machine::local());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().name, "agent");
    auto dir = paths::runtime_dir();
    ASSERT_TRUE(dir);
    for (const auto& e : std::filesystem::directory_iterator(*dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("paste-")) << e.path();
    EXPECT_EQ(buffers(), "");

    // A missing pane is an error and sends nothing; the client stays in step.
    auto missing = tmux::send_message_to_pane("nosuch", "lost", Machine::local());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("can't find session"), std::string::npos) << missing.error().message;
    ASSERT_TRUE(tmux::send_message_to_pane("agent", "third", Machine::local()));
    EXPECT_EQ(read_until(sink, "third\r"), "first\rsecond\rline\rthird\r");
}

TEST(TmuxControl, BatchesStopAtAFailureAndSurviveAServerRestart) {
    TmuxWorld w;
    // No server: nothing starts one.
    auto none = tmux::control::run_batch({{"list-sessions"}}, ten());
    ASSERT_FALSE(none);
    EXPECT_TRUE(tmux::is_no_server(none.error())) << none.error().message;
    EXPECT_FALSE(tmux::session_exists("_brek_cc", Machine::local()));

    ASSERT_TRUE(tmux::create_session("one", std::nullopt, Machine::local()));
    auto out = tmux::control::run_batch({{"display-message", "-p", "a b"},
                                         {"set-buffer", "-b", "x", "never"},
                                         {"no-such-command"},
                                         {"set-buffer", "-b", "y", "never"}},
                                        ten());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("tmux no-such-command failed: ")) << out.error().message;
    EXPECT_EQ(buffers(), "x\n");
    // Text tmux's single quotes cannot carry is refused before anything runs.
    EXPECT_FALSE(tmux::control::run_batch({{"set-buffer", "-b", "z", "it's"}}, ten()));
    EXPECT_FALSE(tmux::control::run_batch({{"set-buffer", "-b", "z", "a\nb"}}, ten()));
    EXPECT_EQ(buffers(), "x\n");

    tmux::run_on_before({"kill-server"}, Machine::local(), ten()).value_or("");
    for (int i = 0; i < 300 && tmux_socket::answers(tmux_socket::canonical()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto two = tmux::create_session("two", std::nullopt, Machine::local());
    ASSERT_TRUE(two) << two.error().message;
    auto again = tmux::control::run_batch({{"display-message", "-p", "-t", "=two:", "#{session_name}"}}, ten());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->front(), "two\n");
}
