#include "pty/pty.h"

#include "base/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using brek::pty::Pty;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "brek-pty-test-XXXXXX").string();
        path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Pty spawn_sh(const std::string& script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    std::vector<std::string> args{"-c", script};
    auto pty = Pty::spawn_cmd("/bin/sh", args, std::nullopt, cols, rows);
    EXPECT_TRUE(pty.has_value()) << (pty ? "" : pty.error().message());
    return std::move(*pty);
}

// Collects the child's output until `needle` appears or the time runs out.
std::string read_until(Pty& pty, std::string_view needle, std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd {pty.master_fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        auto n = pty.read(buf);
        if (!n) {
            if (brek::pty::is_would_block(n.error())) continue;
            break;  // EIO: the child side is gone
        }
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

std::string read_to_end(Pty& pty) { return read_until(pty, std::string(1, '\0'), 5s); }

std::optional<std::int64_t> wait_exit(Pty& pty, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = pty.try_wait();
        if (!r) return std::nullopt;
        if (*r) return **r;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Records every pty log line for the duration of a test.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::pair<brek::log::Level, std::string>> records;
    LogCapture() {
        brek::log::set_observer([this](brek::log::Level level, std::string_view target, std::string_view msg) {
            if (target != "brek_core::pty") return;
            std::lock_guard lock(mutex);
            records.emplace_back(level, std::string(msg));
        });
    }
    ~LogCapture() { brek::log::set_observer({}); }
    std::vector<std::pair<brek::log::Level, std::string>> take() {
        std::lock_guard lock(mutex);
        return records;
    }
};

}  // namespace

TEST(Pty, ChildSeesTerminalEnvironment) {
    ::setenv("TERM", "dumb", 1);
    ::setenv("COLORTERM", "no", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_CTYPE");
    ::unsetenv("LC_ALL");
    ::unsetenv("TERMINFO_DIRS");
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_TMUX_TRUECOLOR", "0", 1);
    Pty pty = spawn_sh(
        "echo \"T=$TERM C=$COLORTERM L=$LANG I=$TERMINFO_DIRS K=${CLAUDECODE-unset} "
        "R=$CLAUDE_CODE_TMUX_TRUECOLOR\"; echo done");
    std::string out = read_until(pty, "done");
    EXPECT_NE(out.find("T=xterm-256color C=truecolor L=C.UTF-8 I=/usr/share/terminfo: K=unset R=1"),
              std::string::npos)
        << out;
    EXPECT_EQ(wait_exit(pty), 0);
}

// Whatever locale the caller has, the child's character type is UTF-8 and one
// this system knows (an unknown name would leave the child in ASCII), and a
// UTF-8 choice of the user's own is kept as it stands.
TEST(Pty, ChildAlwaysRunsInAValidUtf8Locale) {
    struct Case {
        const char* lang;
        const char* lc_ctype;
        const char* lc_all;
        const char* kept_ctype;  // LC_CTYPE the child must see, or null for "any"
    };
    const Case cases[] = {
        {"C.UTF-8", nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, nullptr},
        {"C", nullptr, nullptr, "C.UTF-8"},
        {"C.UTF-8", "C", nullptr, "C.UTF-8"},
        {"C.UTF-8", "UTF-8", nullptr, ""},  // a macOS name, not a Linux locale: dropped
        {"xx_YY.UTF-8", nullptr, nullptr, nullptr},
        {"C.UTF-8", nullptr, "C", nullptr},
        {"C", "C.utf8", nullptr, "C.utf8"},
    };
    for (const Case& c : cases) {
        for (auto [name, value] : {std::pair{"LANG", c.lang}, {"LC_CTYPE", c.lc_ctype}, {"LC_ALL", c.lc_all}}) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        Pty pty = spawn_sh("echo \"X=$LC_CTYPE M=$(locale charmap 2>&1)\" 2>&1");
        const std::string out = read_to_end(pty);
        SCOPED_TRACE(fmt::format("LANG={} LC_CTYPE={} LC_ALL={}", c.lang ? c.lang : "-",
                                 c.lc_ctype ? c.lc_ctype : "-", c.lc_all ? c.lc_all : "-"));
        EXPECT_NE(out.find("M=UTF-8"), std::string::npos) << out;
        EXPECT_EQ(out.find("Cannot set"), std::string::npos) << out;
        if (c.kept_ctype) EXPECT_NE(out.find(fmt::format("X={} M", c.kept_ctype)), std::string::npos) << out;
    }
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_CTYPE");
    ::unsetenv("LC_ALL");
}

TEST(Pty, InheritedTerminfoFolderIsKept) {
    ::setenv("TERMINFO_DIRS", "/opt/terminfo", 1);
    Pty pty = spawn_sh("echo \"I=$TERMINFO_DIRS\"");
    EXPECT_NE(read_to_end(pty).find("I=/opt/terminfo"), std::string::npos);
}

TEST(Pty, SpawnStartsLoginShellInHomeOrCallersFolder) {
    TempDir home, cwd;
    // A stand-in shell that reports its arguments and folder.
    fs::path shell = home.path / "fake-shell";
    {
        std::ofstream f(shell);
        f << "#!/bin/sh\necho \"args=$*\"\necho \"pwd=$(pwd -P)\"\n";
    }
    fs::permissions(shell, fs::perms::owner_all);
    fs::path old = fs::current_path();
    fs::current_path(cwd.path);

    struct Case {
        std::optional<std::string> home;
        fs::path expected_dir;
    } cases[] = {{home.path.string(), fs::canonical(home.path)},
                 {std::nullopt, fs::canonical(cwd.path)},
                 {(home.path / "\xff").string(), fs::canonical(cwd.path)}};
    fs::create_directory(home.path / "\xff");  // exists, but its name is not text
    for (const auto& c : cases) {
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        auto pty = Pty::spawn(shell.string(), 80, 24);
        ASSERT_TRUE(pty.has_value());
        std::string out = read_until(*pty, "pwd=" + c.expected_dir.string());
        EXPECT_NE(out.find("args=-l"), std::string::npos) << out;
        EXPECT_NE(out.find("pwd=" + c.expected_dir.string()), std::string::npos) << out;
        EXPECT_EQ(wait_exit(*pty), 0);
    }
    fs::current_path(old);
}

TEST(Pty, ArgumentsWithNulAreLeftOutAndBadFolderIsIgnored) {
    std::vector<std::string> args{"-c", "echo \"n=$# first=$1 pwd=$(pwd)\"", "zero", std::string("x\0y", 3), "one"};
    fs::path here = fs::current_path();
    auto pty = Pty::spawn_cmd("/bin/sh", args, std::string("/no/such/folder"), 80, 24);
    ASSERT_TRUE(pty.has_value());
    std::string out = read_to_end(*pty);
    EXPECT_NE(out.find("n=1 first=one pwd=" + here.string()), std::string::npos) << out;
}

TEST(Pty, ExitCodes) {
    struct Case {
        std::string script;
        std::int64_t code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", -1},  // ended by a signal: -1, not the signal number
        {"kill -KILL $$", -1},
    };
    for (const auto& c : cases) {
        Pty pty = spawn_sh(c.script);
        EXPECT_EQ(wait_exit(pty), c.code) << c.script;
        // Once recorded, the code stays.
        EXPECT_EQ(pty.exit_status(), c.code);
        EXPECT_EQ(pty.try_wait().value(), c.code);
    }
}

TEST(Pty, MissingProgramEndsWith127) {
    std::vector<std::string> args;
    for (std::string program : {std::string("/no/such/program"), std::string("brek-no-such-command-on-path")}) {
        auto pty = Pty::spawn_cmd(program, args, std::nullopt, 80, 24);
        ASSERT_TRUE(pty.has_value()) << "the spawn itself succeeds";
        EXPECT_EQ(wait_exit(*pty), 127) << program;
    }
}

TEST(Pty, ProgramWithNulRunsFallbackShell) {
    std::vector<std::string> args{"-c", "exit 7"};
    auto pty = Pty::spawn_cmd(std::string("/bin/sh\0garbage", 15), args, std::nullopt, 80, 24);
    ASSERT_TRUE(pty.has_value());
    // The fallback shell runs the same arguments; where it is not installed the
    // exec fails like any missing program.
    std::int64_t expected = ::access("/bin/zsh", X_OK) == 0 ? 7 : 127;
    EXPECT_EQ(wait_exit(*pty), expected);
}

TEST(Pty, TryWaitAfterChildWasReapedElsewhereReportsMinusOne) {
    Pty pty = spawn_sh("exit 5");
    int status = 0;
    ASSERT_EQ(::waitpid(pty.child_pid(), &status, 0), pty.child_pid());
    EXPECT_EQ(pty.try_wait().value(), -1);
    EXPECT_EQ(pty.try_wait().value(), -1);
    EXPECT_EQ(pty.exit_status(), -1);
}

TEST(Pty, TryWaitWhileRunningGivesNothingAndWaitBlocksForCode) {
    Pty pty = spawn_sh("read line; exit 4");
    auto r = pty.try_wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(pty.exit_status(), Pty::kExitUnknown);
    ASSERT_EQ(pty.write_all("go\n").value(), 3u);
    EXPECT_EQ(pty.wait().value(), 4);
    EXPECT_EQ(pty.try_wait().value(), 4);
}

TEST(Pty, ReadReportsWouldBlockWhenNothingWaits) {
    Pty pty = spawn_sh("stty -echo; echo ready; read x");
    read_until(pty, "ready");
    char buf[64];
    auto n = pty.read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(brek::pty::is_would_block(n.error()));
}

TEST(Pty, ResizeReachesTheChild) {
    Pty pty = spawn_sh("stty size; read x; stty size; echo end", 80, 24);
    EXPECT_NE(read_until(pty, "24 80").find("24 80"), std::string::npos);
    ASSERT_TRUE(pty.resize(132, 50).has_value());
    ASSERT_TRUE(pty.write_all("\n").has_value());
    std::string out = read_until(pty, "end");
    EXPECT_NE(out.find("50 132"), std::string::npos) << out;
}

TEST(Pty, LargeWriteArrivesWholeThroughRetries) {
    TempDir dir;
    fs::path file = dir.path / "paste";
    constexpr std::size_t kSize = 256 * 1024;  // far beyond what the terminal buffers at once
    Pty pty = spawn_sh("stty raw -echo; echo ready; head -c " + std::to_string(kSize) + " > '" + file.string() + "'");
    read_until(pty, "ready");
    LogCapture logs;
    std::string data(kSize, 'x');
    for (std::size_t i = 0; i < kSize; i += 97) data[i] = static_cast<char>('a' + i % 26);
    auto n = pty.write_all(data);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, kSize);
    EXPECT_EQ(wait_exit(pty, 10s), 0);
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
    auto records = logs.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, brek::log::Level::Info);
    EXPECT_EQ(records[0].second, fmt::format("pty: write_all completed {}/{} bytes", kSize, kSize));
}

TEST(Pty, WriteToChildThatNeverReadsStopsShortAfterRetries) {
    Pty pty = spawn_sh("stty raw -echo; echo ready; exec sleep 60");
    read_until(pty, "ready");
    LogCapture logs;
    std::string data(1 << 20, 'y');
    auto start = std::chrono::steady_clock::now();
    auto n = pty.write_all(data);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(n.has_value());
    EXPECT_LT(*n, data.size());
    EXPECT_GT(took, 5s) << "waited for the child to drain before giving up";
    auto records = logs.take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, brek::log::Level::Warn);
    EXPECT_EQ(records[0].second,
              fmt::format("pty: write_all stalled after 100 retries, {}/{} bytes written", *n, data.size()));
    EXPECT_EQ(records[1].second, fmt::format("pty: write_all completed {}/{} bytes", *n, data.size()));
}

TEST(Pty, EmptyWriteReturnsZeroAndLogsNothing) {
    Pty pty = spawn_sh("read x");
    LogCapture logs;
    EXPECT_EQ(pty.write_all("").value(), 0u);
    EXPECT_EQ(pty.write_all("short\n").value(), 6u);
    EXPECT_TRUE(logs.take().empty());
}

TEST(Pty, HardWriteFailureIsReturnedAndLogged) {
    Pty pty = spawn_sh("read x");
    Pty kept = std::move(pty);  // the moved-from value owns no descriptor any more
    LogCapture logs;
    auto n = pty.write_all(std::string(10, 'z'));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().value(), EBADF);
    auto records = logs.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, brek::log::Level::Error);
    EXPECT_TRUE(records[0].second.starts_with("pty: write_all error after 0/10 bytes: ")) << records[0].second;
}

TEST(Pty, DropHangsUpRunningChildAndClosesMaster) {
    pid_t pid;
    int fd;
    {
        Pty pty = spawn_sh("exec sleep 60");
        pid = pty.child_pid();
        fd = pty.master_fd();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // The drop does not reap; the child is still ours to collect.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(Pty, DropReapsEndedChild) {
    pid_t pid;
    {
        Pty pty = spawn_sh("exit 0");
        pid = pty.child_pid();
        // Let the child end without anyone waiting for it.
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            if (line.find(") Z ") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, MasterDoesNotLeakIntoLaterChildren) {
    Pty first = spawn_sh("exec sleep 60");
    Pty second = spawn_sh("exec sleep 60");
    fs::path fds = fs::path("/proc") / std::to_string(second.child_pid()) / "fd";
    // Wait for the exec so the listing shows the program's own descriptors.
    std::this_thread::sleep_for(200ms);
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        EXPECT_NE(target.string(), "/dev/ptmx") << entry.path();
    }
}

TEST(Pty, ExitStatusSurvivesMove) {
    Pty pty = spawn_sh("exit 9");
    ASSERT_EQ(wait_exit(pty), 9);
    Pty moved = std::move(pty);
    EXPECT_EQ(moved.exit_status(), 9);
    EXPECT_EQ(moved.try_wait().value(), 9);
}
