#include "parent_guard.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace brek;
using namespace std::chrono_literals;
using brek::testing::TempDir;
namespace fs = std::filesystem;

#ifdef BREK_TEST_BREKD

namespace {

// Gone, or a zombie waiting for a reaper: either way no longer running.
bool finished(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

process::RunResult guarded(const std::string& script) {
    auto wrapped = parent_guard::wrap(fs::path(BREK_TEST_BREKD), process::Command("/bin/sh").arg("-c").arg(script));
    EXPECT_TRUE(wrapped);
    auto out = process::run(wrapped->command, "", process::Deadline::after(10s), 65536);
    return out;
}

}  // namespace

TEST(ParentGuard, PassesExitCodesThrough) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}};
    for (const auto& c : cases) {
        auto out = guarded(c.script);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->exit_code(), c.code) << c.script;
    }
    auto echoed = guarded("printf %s ok");
    EXPECT_EQ(echoed->stdout_bytes, "ok");
}

TEST(ParentGuard, RefusesBadInvocations) {
    // A descriptor closed here is closed in the child too (a fixed number may
    // be open: earlier tests in this process leave descriptors behind).
    int closed = 7;
    while (::fcntl(closed, F_GETFD) != -1) ++closed;
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"__parent_guard", "x", "--", "/bin/true"}, "brekd: invalid guard descriptor\n"},
        {{"__parent_guard", "5", "/bin/true"}, "brekd: invalid guard arguments\n"},
        {{"__parent_guard", "1", "--", "/bin/true"}, "brekd: invalid parent guard invocation\n"},
        {{"__parent_guard", std::to_string(closed), "--", "/bin/true"}, "brekd: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        process::Command cmd(BREK_TEST_BREKD);
        cmd.add_args(c.args);
        auto out = process::run(cmd, "", process::Deadline::after(10s), 65536);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->exit_code(), 1);
        EXPECT_EQ(out->stderr_bytes, c.text);
    }
}

TEST(ParentGuard, ServiceGoneBeforeDispatchStartsNothing) {
    TempDir tmp;
    const fs::path marker = tmp.path() / "ran";
    auto wrapped = parent_guard::wrap(fs::path(BREK_TEST_BREKD),
                                      process::Command("/usr/bin/touch").arg(marker.string()));
    ASSERT_TRUE(wrapped);
    ::shutdown(wrapped->pair->parent_end(), SHUT_RDWR);
    auto out = process::run(wrapped->command, "", process::Deadline::after(10s), 65536);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stderr_bytes, "brekd: service exited before child dispatch\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ParentGuard, ServiceKilledEndsTheWholeGroup) {
    TempDir tmp;
    const fs::path pids = tmp.path() / "pids";
    // The "service" is a forked copy of this process that runs one guarded command.
    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        auto wrapped = parent_guard::wrap(fs::path(BREK_TEST_BREKD),
                                          process::Command("/bin/sh").arg("-c").arg(
                                              "sleep 300 & echo $$ $! > " + pids.string() + ".tmp; mv " +
                                              pids.string() + ".tmp " + pids.string() + "; wait"));
        if (!wrapped) ::_exit(2);
        (void)process::run(wrapped->command, "", process::Deadline::after(60s), 65536);
        ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pids));
    pid_t shell = 0, sleeper = 0;
    std::ifstream(pids) >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    const pid_t group = ::getpgid(shell);
    EXPECT_NE(group, ::getpgrp());
    EXPECT_FALSE(finished(sleeper));

    ::kill(service, SIGKILL);
    int status = 0;
    ::waitpid(service, &status, 0);
    // The guard notices its service's end closing at once and kills its group.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((!finished(shell) || !finished(sleeper)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished(shell));
    EXPECT_TRUE(finished(sleeper));
}

TEST(ParentGuard, PinsOneVerifiedCopyAndRefusesAlteredOnes) {
    TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    auto first = parent_guard::pin_executable(state, BREK_TEST_BREKD);
    ASSERT_TRUE(first) << first.error().message;
    auto second = parent_guard::pin_executable(state, BREK_TEST_BREKD);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(state / "guard-runtime")) {
        ++entries;
        EXPECT_TRUE(e.path().filename().string().starts_with("brekd-"));
    }
    EXPECT_EQ(entries, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);

    ::chmod(first->c_str(), 0700);
    EXPECT_EQ(parent_guard::pin_executable(state, BREK_TEST_BREKD).error().message,
              "refusing altered guard runtime file or permissions");

    fs::create_symlink(BREK_TEST_BREKD, tmp.path() / "link");
    EXPECT_TRUE(parent_guard::pin_executable(state, tmp.path() / "link").error().message.starts_with(
        "open guard executable: "));
    std::ofstream(tmp.path() / "plain") << "#!/bin/sh\n";
    ::chmod((tmp.path() / "plain").c_str(), 0644);
    EXPECT_EQ(parent_guard::pin_executable(state, tmp.path() / "plain").error().message,
              "guard source must be an owned/root-owned executable regular file within the size limit");
}

#endif

TEST(ParentGuard, WithoutGuardTheCommandIsUnchanged) {
    auto wrapped = parent_guard::wrap(std::nullopt, process::Command("/bin/true").arg("x"));
    ASSERT_TRUE(wrapped);
    EXPECT_FALSE(wrapped->pair);
    EXPECT_EQ(wrapped->command.program, "/bin/true");
    EXPECT_EQ(wrapped->command.args, std::vector<std::string>{"x"});
}
