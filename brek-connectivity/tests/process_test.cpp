#include "process.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using brek::process::Command;
using brek::process::Deadline;
using brek::process::RunError;

namespace {

Command sh(const std::string& script) { return Command("/bin/sh").add_args({"-c", script}); }

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::filesystem::path temp_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("brek-proc-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(ProcessRun, CapturesBothStreamsStatusEnvironmentAndFolder) {
    auto dir = temp_dir();
    auto cmd = sh("printf out; printf err >&2; printf \"%s\" \"$BREK_X\" >&2; pwd; exit 3").env("BREK_X", "[x]").current_dir(dir);
    auto r = brek::process::run(cmd, "", Deadline::after(5s), 1 << 20);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, "out" + std::filesystem::canonical(dir).string() + "\n");
    EXPECT_EQ(r->stderr_bytes, "err[x]");
    EXPECT_EQ(r->exit_code(), 3);
    EXPECT_FALSE(r->success());
    std::filesystem::remove_all(dir);
}

TEST(ProcessRun, FeedsInputAndClosesEmptyInputAtOnce) {
    std::string big(300000, 'a');
    auto r = brek::process::run(Command("wc").arg("-c"), big, Deadline::after(5s), 4096);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::stoul(r->stdout_bytes), big.size());

    const auto start = std::chrono::steady_clock::now();
    auto empty = brek::process::run(Command("cat"), "", Deadline::after(5s), 4096);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->stdout_bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // cat saw end of input, no deadline wait
}

TEST(ProcessRun, RefusesToStartWhenCancelledOrPastDeadline) {
    auto dir = temp_dir();
    auto marker = dir / "started";
    auto cmd = sh("touch '" + marker.string() + "'");

    std::atomic<bool> cancel{true};
    auto c = brek::process::run_cancellable(cmd, "", Deadline::after(5s), 4096, cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "operation cancelled; remote execution may be uncertain");

    auto d = brek::process::run(cmd, "", Deadline::after(0s), 4096);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "operation deadline exceeded; remote execution may be uncertain");
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(dir);
}

TEST(ProcessRun, OutputLimitCountsBothStreams) {
    struct Case {
        const char* script;
        bool ok;
    };
    // 10 bytes allowed in all.
    const Case cases[] = {
        {"printf 1234567890", true},
        {"printf 12345; printf 67890 >&2", true},
        {"printf 12345678901", false},
        {"printf 123456; printf 78901 >&2", false},
    };
    for (const auto& c : cases) {
        auto r = brek::process::run(sh(c.script), "", Deadline::after(5s), 10);
        EXPECT_EQ(bool(r), c.ok) << c.script;
        if (!r) {
            EXPECT_EQ(r.error().text(), "operation output limit exceeded") << c.script;
        }
    }
}

TEST(ProcessRun, DeadlineKillsTheWholeGroupIncludingAGrandchildHoldingOutput) {
    auto dir = temp_dir();
    auto pidfile = dir / "grandchild";
    // The child exits at once; its background grandchild keeps stdout open.
    auto cmd = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; echo started");
    const auto start = std::chrono::steady_clock::now();
    auto r = brek::process::run(cmd, "", Deadline::after(400ms), 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::DeadlineExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed with SIGKILL; it may linger briefly as a zombie of init.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        EXPECT_NE(line.find(") Z"), std::string::npos) << line;
    }
    std::filesystem::remove_all(dir);
}

TEST(ProcessRun, CleanExitWithUnreadInputIsAnErrorButAFailingExitIsNot) {
    std::string big(1 << 20, 'x');
    auto clean = brek::process::run(Command("true"), big, Deadline::after(5s), 4096);
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().text(), "subprocess I/O: command exited before all input was written");

    auto failing = brek::process::run(Command("false"), big, Deadline::after(5s), 4096);
    ASSERT_TRUE(failing) << failing.error().text();
    EXPECT_EQ(failing->exit_code(), 1);
}

TEST(ProcessRun, CancellationFromAnotherThreadEndsTheRunPromptly) {
    std::atomic<bool> cancel{false};
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        cancel.store(true, std::memory_order_release);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = brek::process::run_cancellable(Command("sleep").arg("30"), "", Deadline::after(20s), 4096, cancel);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ProcessRun, MissingProgramIsAnIoError) {
    auto r = brek::process::run(Command("/nonexistent/brek-program"), "", Deadline::after(5s), 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::Io);
    EXPECT_EQ(r.error().text().rfind("subprocess I/O: ", 0), 0u);
}

TEST(ProcessRun, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
    auto old = ::signal(SIGPIPE, SIG_IGN);
    auto r = brek::process::run(sh("yes | head -c 1 >/dev/null; echo done"), "", Deadline::after(5s), 4096);
    ::signal(SIGPIPE, old);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, "done\n");  // `yes` died of SIGPIPE instead of spinning
}

TEST(LogTail, KeepsTheNewestBytesDecodedAndTrimmed) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto tail = brek::process::LogTail::drain(p[0]);
    ASSERT_TRUE(tail) << tail.error();
    std::string first(20000, 'a');
    std::string last = std::string(16379, 'b') + "\xff" + "z  \n";  // 16384 bytes
    ASSERT_EQ(::write(p[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::write(p[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = (*tail)->text();
        if (text.size() >= 16379 && text.back() == 'z') break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(text, std::string(16379, 'b') + "\xEF\xBF\xBD" + "z");
    // Released while the writer stays silent and open: returns promptly.
    const auto start = std::chrono::steady_clock::now();
    tail->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ::close(p[1]);
}

TEST(ProcessRun, OnlyNamedDescriptorsAreInherited) {
    int kept[2], other[2];
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    const std::string script = "test -e /proc/self/fd/" + std::to_string(kept[1]) + " && echo kept; test -e /proc/self/fd/" +
                               std::to_string(other[1]) + " && echo leaked; true";
    auto r = brek::process::run(sh(script).inherit_fd(kept[1]), "", Deadline::after(5s), 4096);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, "kept\n");
    EXPECT_NE(::fcntl(kept[1], F_GETFD) & FD_CLOEXEC, 0);  // our copy is untouched
    for (int fd : {kept[0], kept[1], other[0], other[1]}) ::close(fd);
}

TEST(ProcessRun, ChildrenInheritNoLogFile) {
    brek::log::info("brek::process_test", "a record, so the target's file is open");
    const std::string dir = brek::log::log_dir();
    ASSERT_FALSE(dir.empty());
    auto r = brek::process::run(sh("ls -l /proc/self/fd/"), "", Deadline::after(5s), 65536);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes.find(dir), std::string::npos) << r->stdout_bytes;
}
