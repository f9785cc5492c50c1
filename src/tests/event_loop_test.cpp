#include "event_loop/keys.h"

#include "event_loop/event_loop.h"
#include "pty/pty.h"
#include "terminal/terminal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace brek::event_loop;

namespace {

constexpr KeyModifiers kCtrl{false, true, false};
constexpr KeyModifiers kAlt{false, false, true};
constexpr KeyModifiers kCtrlShift{true, true, false};
constexpr KeyModifiers kCtrlAlt{false, true, true};

std::deque<KeyEvent> decode(std::initializer_list<std::string_view> chunks, bool flush = true) {
    KeyDecoder decoder;
    std::deque<KeyEvent> out;
    for (auto c : chunks) decoder.feed(c, out);
    if (flush) decoder.flush(out);
    return out;
}

}  // namespace

TEST(KeyToBytes, Table) {
    struct Case {
        KeyEvent key;
        bool app_cursor;
        std::string bytes;
    } cases[] = {
        {KeyEvent::key(KeyCode::Backspace), false, "\x7f"},
        {KeyEvent::key(KeyCode::Enter), false, "\r"},
        {KeyEvent::key(KeyCode::Up), false, "\x1b[A"},
        {KeyEvent::key(KeyCode::Up), true, "\x1bOA"},
        {KeyEvent::key(KeyCode::Down), true, "\x1bOB"},
        {KeyEvent::key(KeyCode::Right), false, "\x1b[C"},
        {KeyEvent::key(KeyCode::Left), true, "\x1bOD"},
        {KeyEvent::key(KeyCode::Home), true, "\x1b[H"},  // only the arrows follow the mode
        {KeyEvent::key(KeyCode::End), false, "\x1b[F"},
        {KeyEvent::key(KeyCode::PageUp), false, "\x1b[5~"},
        {KeyEvent::key(KeyCode::PageDown), false, "\x1b[6~"},
        {KeyEvent::key(KeyCode::Tab), false, "\t"},
        {KeyEvent::key(KeyCode::BackTab), false, "\x1b[Z"},
        {KeyEvent::key(KeyCode::Delete), false, "\x1b[3~"},
        {KeyEvent::key(KeyCode::Insert), false, "\x1b[2~"},
        {KeyEvent::key(KeyCode::Esc), false, "\x1b"},
        {KeyEvent::fkey(1), false, "\x1bOP"},
        {KeyEvent::fkey(4), false, "\x1bOS"},
        {KeyEvent::fkey(5), false, "\x1b[15~"},
        {KeyEvent::fkey(6), false, "\x1b[17~"},
        {KeyEvent::fkey(11), false, "\x1b[23~"},
        {KeyEvent::fkey(12), false, "\x1b[24~"},
        {KeyEvent::fkey(13), false, ""},
        {KeyEvent::character('c', kCtrl), false, "\x03"},
        {KeyEvent::character('C', kCtrlShift), false, "\x03"},
        {KeyEvent::character('a', kCtrl), false, "\x01"},
        {KeyEvent::character('Z', kCtrl), false, "\x1a"},
        {KeyEvent::character(' ', kCtrl), false, std::string(1, '\0')},
        {KeyEvent::character('\\', kCtrl), false, "\x1c"},
        {KeyEvent::character(']', kCtrl), false, "\x1d"},
        {KeyEvent::character('1', kCtrl), false, ""},
        {KeyEvent::character('x', kAlt), false, "\x1bx"},
        {KeyEvent::character(U'é', kAlt), false, "\x1b\xc3\xa9"},
        {KeyEvent::character('x', kCtrlAlt), false, "\x18"},
        {KeyEvent::character('x'), false, "x"},
        {KeyEvent::character(U'世'), false, "\xe4\xb8\x96"},
        {KeyEvent::character(U'😀'), false, "\xf0\x9f\x98\x80"},
        {KeyEvent::key(KeyCode::Other), false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_to_bytes(c.key, c.app_cursor), c.bytes)
            << "code " << int(c.key.code) << " ch " << uint32_t(c.key.ch) << " f" << int(c.key.function);
    }
}

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
    struct Case {
        std::string bytes;
        KeyEvent key;
    } cases[] = {
        {"a", KeyEvent::character('a')},
        {"\xc3\xa9", KeyEvent::character(U'é')},
        {"\r", KeyEvent::key(KeyCode::Enter)},
        {"\t", KeyEvent::key(KeyCode::Tab)},
        {"\x7f", KeyEvent::key(KeyCode::Backspace)},
        {"\x03", KeyEvent::character('c', kCtrl)},
        {std::string(1, '\0'), KeyEvent::character(' ', kCtrl)},
        {"\x1c", KeyEvent::character('\\', kCtrl)},
        {"\x1b", KeyEvent::key(KeyCode::Esc)},
        {"\x1bx", KeyEvent::character('x', kAlt)},
        {"\x1b\x18", KeyEvent::character('x', kCtrlAlt)},
        {"\x1b[A", KeyEvent::key(KeyCode::Up)},
        {"\x1bOB", KeyEvent::key(KeyCode::Down)},
        {"\x1b[1;5C", KeyEvent::key(KeyCode::Right, kCtrl)},
        {"\x1b[H", KeyEvent::key(KeyCode::Home)},
        {"\x1b[4~", KeyEvent::key(KeyCode::End)},
        {"\x1b[5~", KeyEvent::key(KeyCode::PageUp)},
        {"\x1b[3~", KeyEvent::key(KeyCode::Delete)},
        {"\x1b[Z", KeyEvent::key(KeyCode::BackTab)},
        {"\x1bOP", KeyEvent::fkey(1)},
        {"\x1b[15~", KeyEvent::fkey(5)},
        {"\x1b[24~", KeyEvent::fkey(12)},
        {"\x1b[<0;3;4M", KeyEvent::key(KeyCode::Other)},
        {"\x1b[", KeyEvent::character('[', kAlt)},
    };
    for (const auto& c : cases) {
        auto keys = decode({c.bytes});
        ASSERT_EQ(keys.size(), 1u) << testing::PrintToString(c.bytes);
        EXPECT_EQ(keys[0], c.key) << testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, TypedBytesSurviveTheRoundTrip) {
    // What the user types must reach the shell unchanged.
    for (std::string typed : {std::string("ls -la\r"), std::string("\x03\x04\x1a"), std::string("caf\xc3\xa9 \xe4\xb8\x96\r"),
                              std::string("\x1b[A\x1b[B\x1b[3~\x1bOP\x1b[15~"), std::string("\x1b" "b\x1b" "f")}) {
        std::string again;
        for (const auto& key : decode({typed})) again += key_to_bytes(key, false);
        EXPECT_EQ(again, typed) << testing::PrintToString(typed);
    }
}

TEST(KeyDecoder, SequencesCutAcrossReadsAreJoined) {
    auto keys = decode({"x\x1b[", "1;5", "A\xe4\xb8", "\x96"}, false);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], KeyEvent::character('x'));
    EXPECT_EQ(keys[1], KeyEvent::key(KeyCode::Up, kCtrl));
    EXPECT_EQ(keys[2], KeyEvent::character(U'世'));

    // An ESC left at the end stays pending until the caller decides nothing follows.
    KeyDecoder decoder;
    std::deque<KeyEvent> out;
    decoder.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.has_pending());
    decoder.flush(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], KeyEvent::key(KeyCode::Esc));
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "brek-loop-test-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Runs the reader thread over a child until it reports the end.
struct ReaderRun {
    std::shared_ptr<brek::pty::Pty> pty;
    std::shared_ptr<SharedTerminal> shared = std::make_shared<SharedTerminal>();
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    int processed = 0;
    bool ended = false;

    explicit ReaderRun(const std::string& script) {
        std::vector<std::string> args{"-c", script};
        auto p = brek::pty::Pty::spawn_cmd("/bin/sh", args, std::nullopt, 80, 24);
        EXPECT_TRUE(p.has_value());
        pty = std::make_shared<brek::pty::Pty>(std::move(*p));
        shared->terminal = std::make_unique<brek::terminal::Terminal>(80, 24);
    }

    void run_to_end() {
        std::thread t(reader_thread, pty, shared, Sender(channel));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            switch (channel->try_recv()) {
                case Channel::Received::Processed: ++processed; break;
                case Channel::Received::Ended: ended = true; break;
                case Channel::Received::Closed: ended = true; break;
                case Channel::Received::Empty: std::this_thread::sleep_for(5ms); break;
            }
        }
        t.join();
    }

    std::string line(std::size_t i) {
        std::lock_guard lock(shared->mutex);
        return shared->terminal->line_text(i);
    }
};

}  // namespace

TEST(EventLoopReader, FeedsOutputAndReportsTheEnd) {
    ReaderRun run("printf 'hello'; sleep 0.3; printf ' world\\r\\nsecond'; exit 3");
    run.run_to_end();
    EXPECT_TRUE(run.ended);
    EXPECT_GE(run.processed, 1);
    EXPECT_EQ(run.line(0), "hello world");
    EXPECT_EQ(run.line(1), "second");
    EXPECT_EQ(run.pty->try_wait().value(), 3);
}

TEST(EventLoopReader, AnswersColourQueries) {
    // The child asks for the background colour and prints the reply it got, in hex.
    ReaderRun run(
        "stty raw -echo; printf '\\033]11;?\\007'; r=$(head -c 24 | od -An -tx1 | tr -d ' \\n'); "
        "printf 'got:%s' \"$r\"");
    run.run_to_end();
    std::string expected = "\x1b]11;rgb:0b0b/0f0f/1a1a\x07", hex;
    for (unsigned char c : expected) hex += fmt::format("{:02x}", c);
    EXPECT_EQ(run.line(0), "got:" + hex);
}

TEST(EventLoop, ShellFallsBackWhenShellIsUnset) {
    ::setenv("SHELL", "/bin/sh", 1);
    EXPECT_EQ(user_shell(), "/bin/sh");
    ::unsetenv("SHELL");
    std::string shell = user_shell();
    if (::access("/bin/zsh", X_OK) == 0)
        EXPECT_EQ(shell, "/bin/zsh");
    else
        EXPECT_EQ(shell, ::getpwuid(::getuid())->pw_shell);
    ::setenv("SHELL", "/bin/\xff", 1);  // not valid UTF-8
    EXPECT_EQ(user_shell(), shell);
}

#ifdef BREK_TERM_LOOP_BIN

namespace {

// tmux on a private socket, never the user's own server.
struct Tmux {
    TempDir dir;
    std::string sock = (dir.path / "sock").string();

    ~Tmux() { (void)run("kill-server 2>/dev/null"); }

    std::string run(const std::string& args) {
        std::string cmd = "tmux -S '" + sock + "' -f /dev/null " + args;
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    std::string screen() { return run("capture-pane -p -t t"); }
    std::string show(const std::string& format) {
        std::string out = run("display-message -p -t t '" + format + "'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Waits until the pane shows `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

}  // namespace

TEST(EventLoop, RunsShellInsideARealTerminal) {
    Tmux tmux;
    std::string home = tmux.dir.path.string();
    // The pane outlives the loop so that the screen it leaves behind can be read.
    tmux.run("new-session -d -s t -x 80 -y 24 \"env -u ENV HOME='" + home + "' SHELL=/bin/sh " +
             BREK_TERM_LOOP_BIN + "; echo loop-status=\\$?; exec sleep 60\"");

    // The shell's prompt is drawn (whatever the profile made it).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tmux.screen().find_first_not_of(" \n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    // Typed keys reach the shell; its output comes back through our renderer.
    tmux.run("send-keys -t t 'echo hello-from-''the-loop' Enter");
    ASSERT_TRUE(tmux.wait_for("\nhello-from-the-loop")) << tmux.screen();
    EXPECT_EQ(tmux.show("#{alternate_on}"), "1");

    // Ctrl+C interrupts the foreground program.
    tmux.run("send-keys -t t 'sleep 30' Enter");
    std::this_thread::sleep_for(300ms);
    tmux.run("send-keys -t t C-c");
    // Typed ahead of the new prompt, the output may follow the prompt on its
    // line; the arithmetic tells the output apart from the echoed command.
    tmux.run("send-keys -t t 'echo after-$((40+2))-interrupt' Enter");
    ASSERT_TRUE(tmux.wait_for("after-42-interrupt")) << tmux.screen();

    // A window resize reaches the shell.
    tmux.run("resize-window -t t -x 100 -y 30");
    tmux.run("send-keys -t t 'stty size' Enter");
    ASSERT_TRUE(tmux.wait_for("\n30 100")) << tmux.screen();

    // When the shell ends the loop ends and the text terminal is itself again.
    tmux.run("send-keys -t t 'exit' Enter");
    ASSERT_TRUE(tmux.wait_for("brek-term-loop: shell ended\nloop-status=0")) << tmux.screen();
    EXPECT_EQ(tmux.show("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.show("#{cursor_flag}"), "1");
    // Cooked mode is back: the terminal echoes and translates line ends again.
    tmux.run("send-keys -t t 'typed-after' Enter");
    EXPECT_TRUE(tmux.wait_for("typed-after")) << tmux.screen();
}

#endif
