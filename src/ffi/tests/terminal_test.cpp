#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every test gets its own TMPDIR, so the private run-time folder (and the log
// files inside it) belong to this test alone.
class TerminalHandle : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* t : m_handles) brek_free(t);
    }

    // A terminal whose child only waits: the tests feed the emulator themselves.
    BrekTerminal* idle_terminal(uint16_t cols, uint16_t rows) {
        const char* argv[] = {"-c", "sleep 30"};
        auto* t = brek_new_cmd("/bin/sh", argv, 2, nullptr, cols, rows, nullptr, nullptr, 0);
        EXPECT_NE(t, nullptr);
        m_handles.push_back(t);
        return t;
    }

    static void feed(BrekTerminal* t, std::string_view bytes) {
        brek_process(t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // Reads the child's output until end of file (or the deadline).
    static std::string drain(BrekTerminal* t) {
        std::string out;
        uint8_t buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{brek_master_fd(t), POLLIN, 0};
            ::poll(&p, 1, 100);
            const int64_t n = brek_pty_read(t, buf, sizeof buf);
            if (n > 0) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            else if (n == 0 || n == -1) break;
        }
        return out;
    }

    static int32_t wait_exit(BrekTerminal* t) {
        for (int i = 0; i < 200; ++i) {
            const int32_t s = brek_try_wait(t);
            if (s != -1) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return -1;
    }

    static std::string row_text(const std::vector<FfiCell>& cells, size_t cols, size_t row) {
        std::string out;
        for (size_t c = 0; c < cols; ++c) {
            const uint32_t cp = cells[row * cols + c].codepoint;
            if (cells[row * cols + c].wide == 2) continue;
            out.push_back(cp < 128 ? static_cast<char>(cp) : '?');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }

    fs::path runtime_dir() const { return m_home.root() / "tmp" / ("brek-" + std::to_string(::getuid())); }

    brek::testing::TestHome m_home;
    std::vector<BrekTerminal*> m_handles;
};

TEST_F(TerminalHandle, NullHandleGivesNeutralResults) {
    FfiCell cell{};
    FfiCursor cursor{7, 7, 1};
    uint8_t buf[8];
    brek_free(nullptr);
    brek_process(nullptr, buf, sizeof buf);
    brek_snapshot(nullptr, &cell, 1, &cursor);
    EXPECT_EQ(cursor.row, 7u);
    EXPECT_EQ(brek_scrollback_snapshot(nullptr, 5, &cell, 1), 0u);
    EXPECT_EQ(brek_cols(nullptr), 0u);
    EXPECT_EQ(brek_rows(nullptr), 0u);
    brek_resize(nullptr, 10, 10);
    brek_scroll_up(nullptr, 3);
    brek_scroll_down(nullptr, 3);
    brek_scroll_to_bottom(nullptr);
    EXPECT_EQ(brek_display_offset(nullptr), 0u);
    EXPECT_EQ(brek_scrollback_len(nullptr), 0u);
    EXPECT_EQ(brek_mode(nullptr), 0u);
    EXPECT_EQ(brek_hyperlink_url(nullptr, 1), nullptr);
    brek_set_default_colors(nullptr, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(brek_pty_read(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(brek_pty_write(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(brek_master_fd(nullptr), -1);
    EXPECT_EQ(brek_try_wait(nullptr), -1);
    EXPECT_EQ(brek_term_grid_heap_bytes(nullptr), 0u);
    EXPECT_EQ(brek_term_grid_max_rows(nullptr), 0u);
    EXPECT_EQ(brek_term_grid_rows_used(nullptr), 0u);
    brek_terminal_set_session(nullptr, "x");
    EXPECT_EQ(brek_session_id(nullptr), nullptr);
    EXPECT_EQ(brek_session_db_id(nullptr), -1);
    EXPECT_EQ(brek_working_dir(nullptr), nullptr);
    brek_end_session(nullptr);
    EXPECT_EQ(brek_take_responses(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(brek_new_cmd(nullptr, nullptr, 0, nullptr, 80, 24, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(brek_new_cmd("\xff\xfe", nullptr, 0, nullptr, 80, 24, nullptr, nullptr, 0), nullptr);
}

TEST_F(TerminalHandle, NullBuffersOnALiveHandleDoNothing) {
    auto* t = idle_terminal(10, 3);
    FfiCursor cursor{};
    FfiCell cell{};
    brek_snapshot(t, nullptr, 30, &cursor);
    brek_snapshot(t, &cell, 1, nullptr);
    EXPECT_EQ(brek_scrollback_snapshot(t, 0, &cell, 1), 0u);
    EXPECT_EQ(brek_pty_read(t, nullptr, 10), -1);
    EXPECT_EQ(brek_pty_write(t, nullptr, 10), -1);
    EXPECT_EQ(brek_take_responses(t, nullptr, 10), 0u);
    // A non-blocking master with nothing to read answers "nothing now".
    uint8_t buf[16];
    EXPECT_EQ(brek_pty_read(t, buf, sizeof buf), -2);
}

TEST_F(TerminalHandle, SnapshotCopiesWholeRowsWithColoursWidthAndPadding) {
    auto* t = idle_terminal(6, 3);
    // Red on default, then a true-colour background, a 256-colour foreground,
    // bold underline, and a wide character at the end of the second row.
    feed(t, "\x1b[31mA\x1b[0m\x1b[48;2;1;2;3mB\x1b[0m\x1b[38;5;200;1;4mC\x1b[0m\r\nxyz\xe4\xb8\xad");
    std::vector<FfiCell> cells(6 * 3 + 3);  // room for 3.5 rows
    FfiCursor cursor{};
    brek_snapshot(t, cells.data(), 6 * 2 + 3, &cursor);  // 2.5 rows fit: exactly 2 are written
    EXPECT_EQ(cells[0].codepoint, U'A');
    EXPECT_EQ(cells[0].fg.tag, BREK_COLOR_NAMED);
    EXPECT_EQ(cells[0].fg.r, 1);
    EXPECT_EQ(cells[0].bg.tag, BREK_COLOR_DEFAULT);
    EXPECT_EQ(cells[1].bg.tag, BREK_COLOR_RGB);
    EXPECT_EQ((std::vector<int>{cells[1].bg.r, cells[1].bg.g, cells[1].bg.b}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(cells[2].fg.tag, BREK_COLOR_INDEXED);
    EXPECT_EQ(cells[2].fg.r, 200);
    EXPECT_EQ(cells[2].flags, BREK_CELL_BOLD | BREK_CELL_UNDERLINE);
    // Past the stored text: blank records with default colours.
    EXPECT_EQ(cells[3].codepoint, 32u);
    EXPECT_EQ(cells[3].fg.tag, BREK_COLOR_DEFAULT);
    EXPECT_EQ(cells[3].flags, 0);
    EXPECT_EQ(cells[6 + 3].codepoint, 0x4e2du);
    EXPECT_EQ(cells[6 + 3].wide, 1);
    EXPECT_EQ(cells[6 + 4].wide, 2);
    // The third row was not written: the buffer held only two whole rows.
    EXPECT_EQ(cells[12].codepoint, 0u);
    EXPECT_EQ(cursor.row, 1u);
    EXPECT_EQ(cursor.col, 5u);
    EXPECT_EQ(cursor.visible, 1);

    // A buffer with room for more rows than the screen gets the screen only.
    std::fill(cells.begin(), cells.end(), FfiCell{});
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    EXPECT_EQ(cells[12].codepoint, 32u);
    EXPECT_EQ(cells[18].codepoint, 0u);
    static_assert(sizeof(FfiCell) == 20);
}

TEST_F(TerminalHandle, ScrollbackViewAndHistoryCopy) {
    auto* t = idle_terminal(8, 4);
    for (int i = 0; i < 20; ++i) feed(t, "line" + std::to_string(i) + (i < 19 ? "\r\n" : ""));
    // 20 lines on a 4-row screen: lines 16..19 on screen, 16 rows of history.
    EXPECT_EQ(brek_scrollback_len(t), 16u);
    std::vector<FfiCell> cells(8 * 4);
    FfiCursor cursor{};

    brek_scroll_up(t, 3);
    EXPECT_EQ(brek_display_offset(t), 3u);
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    EXPECT_EQ(row_text(cells, 8, 0), "line13");  // the third history row above the screen
    EXPECT_EQ(row_text(cells, 8, 3), "line16");
    EXPECT_EQ(cursor.visible, 0);

    brek_scroll_to_bottom(t);
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    EXPECT_EQ(row_text(cells, 8, 0), "line16");
    EXPECT_EQ(cursor.visible, 1);

    brek_scroll_up(t, 1000);
    EXPECT_EQ(brek_display_offset(t), 16u);  // stops at the oldest row
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    EXPECT_EQ(row_text(cells, 8, 0), "line0");
    brek_scroll_down(t, 1000);
    EXPECT_EQ(brek_display_offset(t), 0u);

    // History copy: the rows nearest the screen, oldest first, capped by the
    // wanted count and by the buffer.
    std::vector<FfiCell> hist(8 * 5);
    ASSERT_EQ(brek_scrollback_snapshot(t, 3, hist.data(), hist.size()), 3u);
    EXPECT_EQ(row_text(hist, 8, 0), "line13");
    EXPECT_EQ(row_text(hist, 8, 2), "line15");
    ASSERT_EQ(brek_scrollback_snapshot(t, 100, hist.data(), hist.size()), 5u);
    EXPECT_EQ(row_text(hist, 8, 0), "line11");
    EXPECT_EQ(hist[7].codepoint, 32u);  // padded past "line11"
}

TEST_F(TerminalHandle, ResizeChangesGridAndSnapshotWidth) {
    auto* t = idle_terminal(10, 5);
    feed(t, "hello");
    brek_resize(t, 20, 3);
    EXPECT_EQ(brek_cols(t), 20u);
    EXPECT_EQ(brek_rows(t), 3u);
    std::vector<FfiCell> cells(20 * 3);
    FfiCursor cursor{};
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    EXPECT_EQ(row_text(cells, 20, 0), "hello");
    EXPECT_EQ(cells[19].codepoint, 32u);
    EXPECT_GT(brek_term_grid_heap_bytes(t), 0u);
    EXPECT_GE(brek_term_grid_max_rows(t), 3u);
    EXPECT_GE(brek_term_grid_rows_used(t), 3u);
}

// A size no screen has would allocate until the process dies: refused at
// the start (no handle) and on resize (the terminal keeps its size).
TEST_F(TerminalHandle, SizesBeyondTheLimitsAreRefused) {
    const char* argv[] = {"-c", "sleep 30"};
    for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{65535, 65535}, {2001, 24}, {80, 1001}})
        EXPECT_EQ(brek_new_cmd("/bin/sh", argv, 2, nullptr, cols, rows, nullptr, nullptr, 0), nullptr) << cols << "x" << rows;
    EXPECT_EQ(brek_new("/bin/sh", 65535, 1), nullptr);
    auto* t = idle_terminal(2000, 1000);  // the limits themselves are fine
    brek_resize(t, 80, 24);
    for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{65535, 65535}, {65535, 1}, {1, 65535}}) {
        brek_resize(t, cols, rows);
        EXPECT_EQ(brek_cols(t), 80u);
        EXPECT_EQ(brek_rows(t), 24u);
    }
}

TEST_F(TerminalHandle, RealChildOutputAndExitStatus) {
    // The null argument in the middle is skipped without leaving a gap.
    const char* argv[] = {"-c", nullptr, "printf 'out:%s' \"$0\"; exit 3", "zero"};
    auto* t = brek_new_cmd("/bin/sh", argv, 4, "/", 40, 5, "proj", "/p", 7);
    ASSERT_NE(t, nullptr);
    m_handles.push_back(t);
    const std::string out = drain(t);
    EXPECT_NE(out.find("out:zero"), std::string::npos) << out;
    EXPECT_EQ(wait_exit(t), 3);
    EXPECT_EQ(brek_try_wait(t), 3);  // remembered
    uint8_t buf[16];
    const int64_t after = brek_pty_read(t, buf, sizeof buf);
    EXPECT_TRUE(after == 0 || after == -1) << after;
    // No session log in this build: the neutral answers.
    EXPECT_EQ(brek_session_id(t), nullptr);
    EXPECT_EQ(brek_session_db_id(t), -1);
}

TEST_F(TerminalHandle, MissingShellStillGivesAHandleThatExits127) {
    auto* t = brek_new("/nonexistent/shell", 80, 24);
    ASSERT_NE(t, nullptr);
    m_handles.push_back(t);
    drain(t);
    EXPECT_EQ(wait_exit(t), 127);
}

TEST_F(TerminalHandle, LoginShellEchoesWhatIsWritten) {
    const char* argv[] = {};
    auto* t = brek_new_cmd("/bin/cat", argv, 0, nullptr, 40, 5, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr);
    m_handles.push_back(t);
    const std::string input = "ping\n";
    EXPECT_EQ(brek_pty_write(t, reinterpret_cast<const uint8_t*>(input.data()), input.size()), 5);
    std::string got;
    uint8_t buf[256];
    for (int i = 0; i < 100 && got.find("ping\r\nping") == std::string::npos; ++i) {
        pollfd p{brek_master_fd(t), POLLIN, 0};
        ::poll(&p, 1, 50);
        const int64_t n = brek_pty_read(t, buf, sizeof buf);
        if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_NE(got.find("ping\r\nping"), std::string::npos) << got;  // the tty's echo, then cat's copy
}

TEST_F(TerminalHandle, ColourQueryRepliesWithDefaultColoursAndRepliesAreCapped) {
    auto* t = idle_terminal(10, 3);
    brek_set_default_colors(t, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc);
    feed(t, "\x1b]11;?\x07\x1b]10;?\x07");
    uint8_t buf[256];
    const size_t n = brek_take_responses(t, buf, sizeof buf);
    const std::string replies(reinterpret_cast<char*>(buf), n);
    EXPECT_NE(replies.find("11;rgb:aaaa/bbbb/cccc"), std::string::npos) << replies;
    EXPECT_NE(replies.find("10;rgb:1111/2222/3333"), std::string::npos) << replies;
    EXPECT_EQ(brek_take_responses(t, buf, sizeof buf), 0u);  // drained

    feed(t, "\x1b]11;?\x07");
    uint8_t small[4];
    EXPECT_EQ(brek_take_responses(t, small, sizeof small), 4u);
    EXPECT_EQ(brek_take_responses(t, buf, sizeof buf), 0u);  // the rest was discarded
}

TEST_F(TerminalHandle, HyperlinksWorkingFolderAndModes) {
    auto* t = idle_terminal(20, 3);
    feed(t, "\x1b]8;;https://example.test/a\x1b\\link\x1b]8;;\x1b\\ \x1b]7;file:///home/x\x07\x1b[?1h\x1b[?2004h");
    std::vector<FfiCell> cells(20 * 3);
    FfiCursor cursor{};
    brek_snapshot(t, cells.data(), cells.size(), &cursor);
    ASSERT_EQ(cells[0].hyperlink, 1u);
    char* url = brek_hyperlink_url(t, 1);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "https://example.test/a");
    brek_free_string(url);
    EXPECT_EQ(brek_hyperlink_url(t, 0), nullptr);
    EXPECT_EQ(brek_hyperlink_url(t, 2), nullptr);
    char* wd = brek_working_dir(t);
    ASSERT_NE(wd, nullptr);
    EXPECT_STREQ(wd, "file:///home/x");
    brek_free_string(wd);
    const uint32_t mode = brek_mode(t);
    EXPECT_TRUE(mode & BREK_MODE_CURSOR_KEYS);
    EXPECT_TRUE(mode & BREK_MODE_BRACKETED_PASTE);
    EXPECT_TRUE(mode & BREK_MODE_CURSOR_VISIBLE);
}

TEST_F(TerminalHandle, FreeHangsUpARunningChildAndEndSessionIsIdempotent) {
    const char* argv[] = {"-c", "sleep 30"};
    auto* t = brek_new_cmd("/bin/sh", argv, 2, nullptr, 10, 3, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr);
    brek_terminal_set_session(t, "");
    brek_terminal_set_session(t, "agent-1");
    brek_end_session(t);
    brek_end_session(t);
    EXPECT_EQ(brek_try_wait(t), -1);  // still running
    brek_free(t);                     // hangs it up; nothing left open
}

// The routing is installed once per process, so "the first handle" is only
// first in a process of its own: the test re-runs itself alone in a child
// (the whole binary may already have made handles in this one).
TEST_F(TerminalHandle, FirstHandleInstallsPrivateLogRouting) {
    constexpr const char* kChild = "BREK_TEST_FIRST_HANDLE_CHILD";
    if (!std::getenv(kChild)) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(kChild, "1", 1);
            const std::string exe = fs::read_symlink("/proc/self/exe").string();
            ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=TerminalHandle.FirstHandleInstallsPrivateLogRouting",
                    nullptr);
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run's failures are printed above";
        return;
    }
    auto* t = idle_terminal(10, 3);
    ASSERT_NE(t, nullptr);
    const fs::path dir = runtime_dir();
    const fs::path process_file = dir / ("brek-" + std::to_string(::getpid()) + ".log");
    const fs::path label_file = dir / "brek-core.log";
    for (const auto& f : {process_file, label_file}) {
        std::ifstream in(f);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("[core] logger registered (target routing active)"), std::string::npos) << f;
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second handle does not install it again.
    idle_terminal(10, 3);
    std::ifstream in(label_file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.find("logger registered") != std::string::npos;
    EXPECT_EQ(count, 1);
}

}  // namespace

namespace {

TEST(TerminalCaptureCalls, SocketPathAndRefusedArguments) {
    brek::testing::TestHome home;
    char* path = brek_tmux_socket_path();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), std::string(std::getenv("HOME")) + "/.brek/tmux/brek");
    brek_free_string(path);
    EXPECT_EQ(brek_capture_session(nullptr, "local"), 0);
    EXPECT_EQ(brek_capture_session("work", ""), 0);
    brek_confirm_turn_end(nullptr, nullptr);  // nothing to confirm, nothing happens
    EXPECT_EQ(brek_watch_on_idle("work", "screen", 12.5), nullptr);
    const int32_t code = brek_tmux_ensure_socket();
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 5);
}

}  // namespace
