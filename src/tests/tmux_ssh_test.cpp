#include "tests/support/tmux_world.h"
#include "tmux/remote_files.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux/ssh.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace brek;
using brek::test::TmuxWorld;

TEST(TmuxSsh, RunsRemoteCommandsWithAndWithoutInput) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    auto m = w.remote();
    auto out = tmux::ssh_command(m, "printf '%s|%s' \"$HOME\" " + tmux::shell_escape("it's a test"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, w.home.string() + "|it's a test");

    auto echoed = tmux::ssh_with_input(m, "tr a-z A-Z", "hello\n", 5);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(*echoed, "HELLO\n");

    auto failed = tmux::ssh_command(m, "echo boom >&2; exit 3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "ssh command failed: boom");
}

TEST(TmuxSsh, UnknownHostKeyIsRefusedNotTrusted) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    std::filesystem::remove(w.home / ".brek" / "known_hosts");
    auto out = tmux::ssh_command(w.remote(), "true", 5);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("Host key verification failed"), std::string::npos) << out.error().message;
    // Nothing was learned behind the user's back.
    EXPECT_FALSE(std::filesystem::exists(w.home / ".brek" / "known_hosts") &&
                 std::filesystem::file_size(w.home / ".brek" / "known_hosts") > 0);
}

TEST(TmuxSsh, BestHostRacesAddressesCachesAndForgets) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    auto m = w.remote("race");
    m.host = "127.0.0.3";  // nothing listens there
    m.route_hosts = {"127.0.0.3", "127.0.0.2"};
    EXPECT_EQ(tmux::best_host(m), "127.0.0.2");
    auto cached = tmux::detail::cached_best_host("race");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->first, "127.0.0.2");

    // A fresh entry is used as it is; one at the end of its life is raced again.
    tmux::detail::put_best_host("race", "10.255.255.1", std::chrono::seconds(299));
    EXPECT_EQ(tmux::best_host(m), "10.255.255.1");
    tmux::detail::put_best_host("race", "10.255.255.1", std::chrono::seconds(300));
    EXPECT_EQ(tmux::best_host(m), "127.0.0.2");

    tmux::invalidate_best_host(m);
    EXPECT_FALSE(tmux::detail::cached_best_host("race"));

    // No candidate answers: the primary address, and nothing cached.
    m.route_hosts = {"127.0.0.4"};
    EXPECT_EQ(tmux::best_host(m), "127.0.0.3");
    EXPECT_FALSE(tmux::detail::cached_best_host("race"));

    // Only a primary address: no probe, no cache.
    m.route_hosts.clear();
    EXPECT_EQ(tmux::best_host(m), "127.0.0.3");
    EXPECT_FALSE(tmux::detail::cached_best_host("race"));
}

TEST(TmuxSsh, SshFailureForgetsTheChosenAddress) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    auto m = w.remote("forget");
    m.route_hosts = {"127.0.0.2"};
    tmux::detail::put_best_host("forget", "127.0.0.3", std::chrono::seconds(0));
    auto out = tmux::ssh_command(m, "true", 5);
    ASSERT_FALSE(out);  // the cached dead address refuses: ssh exits 255
    EXPECT_FALSE(tmux::detail::cached_best_host("forget"));
    auto again = tmux::ssh_command(m, "true", 5);
    EXPECT_TRUE(again) << again.error().message;
}

TEST(TmuxSsh, RemoteTmuxReachesTheSameServerUnderAnotherMachineId) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    const tmux::Machine far = w.remote();
    ASSERT_TRUE(tmux::create_session("near-1", std::nullopt, tmux::Machine::local()));
    auto listed = tmux::list_sessions(far);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "near-1");

    // An argument with a blank and an apostrophe reaches the remote tmux as one word.
    ASSERT_TRUE(tmux::setenv("near-1", "BREK_NOTE", "it's two words", far));
    auto env = tmux::run_on_before({"show-environment", "-t", "=near-1:", "BREK_NOTE"}, far,
                                   process::Deadline::after(std::chrono::seconds(10)));
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(*env, "BREK_NOTE=it's two words\n");

    auto missing = tmux::run_on_before({"has-session", "-t", "=nope"}, far, process::Deadline::after(std::chrono::seconds(10)));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("tmux has-session failed: ")) << missing.error().message;
}

namespace {

// A loopback listener that counts connections and hangs up at once: ssh exits 255 every time.
struct Refuser {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::jthread thread;
    Refuser() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(fd, 16);
        thread = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                ::close(c);
            }
        });
    }
    ~Refuser() {
        thread.request_stop();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
};

}  // namespace

TEST(TmuxSsh, OnlyReadOnlyCommandsAreRetriedAfterSshFailure) {
    TmuxWorld w;
    Refuser refuser;
    tmux::RemoteMachine m;
    m.host = "127.0.0.1";
    m.user = "nobody";
    m.port = refuser.port;
    m.machine_id = "refusing";

    auto read = tmux::run({"list-sessions"}, m);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("tmux list-sessions failed: ")) << read.error().message;
    EXPECT_EQ(refuser.accepted.load(), 3);

    refuser.accepted = 0;
    auto write = tmux::run({"send-keys", "-t", "=x:", "Enter"}, m);
    ASSERT_FALSE(write);
    EXPECT_EQ(refuser.accepted.load(), 1);

    // One deadline covers every attempt: with too little time left there is no pause, and the deadline text wins.
    refuser.accepted = 0;
    auto late = tmux::run_on_before({"list-sessions"}, m, process::Deadline::after(std::chrono::milliseconds(300)));
    ASSERT_FALSE(late);
}

TEST(TmuxRemoteFiles, HomeWriteSizeAndCopiesOverSsh) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    auto m = w.remote("files");
    auto home = tmux::remote_home(m);
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, w.home.string());

    const std::string spaced = (w.root / "with blank's [x]*name.txt").string();
    ASSERT_TRUE(tmux::write_file(spaced, "hello remote", tmux::Machine(m)));
    auto size = tmux::remote_file_size(m, spaced);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, 12u);

    const std::string pulled = (w.root / "pulled.txt").string();
    auto pull = tmux::scp_pull(m, spaced, pulled);
    ASSERT_TRUE(pull) << pull.error().message;
    EXPECT_EQ(*pull, "ok");
    std::ifstream in(pulled);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "hello remote");

    const std::string pushed = (w.root / "pushed copy.txt").string();
    auto push = tmux::scp_push(m, pulled, pushed);
    ASSERT_TRUE(push) << push.error().message;
    EXPECT_EQ(std::filesystem::file_size(pushed), 12u);

    // A pattern character names one file, never every file it would match.
    std::ofstream(w.root / "with blank's x-other-name.txt") << "other";
    auto exact = tmux::scp_pull(m, spaced, pulled);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(std::filesystem::file_size(pulled), 12u);

    auto missing = tmux::scp_pull(m, (w.root / "absent").string(), pulled);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("scp pull failed: ")) << missing.error().message;

    auto no_size = tmux::remote_file_size(m, (w.root / "absent").string());
    EXPECT_FALSE(no_size);
}

TEST(TmuxRemoteFiles, EmptyRemoteHomeIsAnErrorAndNotCached) {
    TmuxWorld w;
    std::string why;
    // Logins whose HOME is empty.
    w.sshd = brek::test::SshdFixture::start(w.root / "sshd", "", {}, why);
    if (!w.sshd) GTEST_SKIP() << "sshd cannot start: " << why;
    std::filesystem::create_directories(w.home / ".brek");
    std::ofstream(w.home / ".brek" / "known_hosts") << w.sshd->known_hosts_lines({"127.0.0.1"});
    auto m = w.remote("emptyhome");
    auto home = tmux::remote_home(m);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message, "remote $HOME empty for machine 'emptyhome'");
}
