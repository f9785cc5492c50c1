#include "tests/support/tmux_world.h"
#include "tmux_socket/tmux_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <thread>

using namespace brek;
using brek::test::TmuxWorld;
using tmux_socket::Outcome;

namespace {

// Starts a detached tmux server listening at `socket`.
void start_server(const std::string& socket) {
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    const std::string c = "tmux -S '" + socket + "' new-session -d -s s >/dev/null 2>&1";
    ASSERT_EQ(std::system(c.c_str()), 0);
    ASSERT_TRUE(tmux_socket::answers(socket));
}

// A socket file nobody listens on.
void stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

struct Paths {
    std::string c, l;
    std::vector<std::string> names;
    explicit Paths(const TmuxWorld& w) {
        c = (w.home / ".brek" / "tmux" / "brek").string();
        l = (w.tmux_tmp / ("tmux-" + std::to_string(::getuid())) / "brek").string();
        names = {c};  // only this test's own servers can match
        tmux_socket::make_private_dir((w.home / ".brek" / "tmux").string());
    }
    ~Paths() {
        TmuxWorld::kill_server(c);
        TmuxWorld::kill_server(l);
    }
};

}  // namespace

TEST(TmuxSocket, LinksTheDefaultPlaceToALiveCanonicalSocket) {
    TmuxWorld w;
    Paths p(w);
    start_server(p.c);
    EXPECT_EQ(tmux_socket::ensure_at(p.c, p.l, p.names).kind, Outcome::Kind::LinkedLegacy);
    EXPECT_TRUE(tmux_socket::points_to(p.l, p.c));
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(p.l).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(tmux_socket::ensure_at(p.c, p.l, p.names).kind, Outcome::Kind::Ok);

    // A link to something else is replaced.
    std::filesystem::remove(p.l);
    std::filesystem::create_symlink(w.root / "elsewhere", p.l);
    EXPECT_EQ(tmux_socket::ensure_at(p.c, p.l, p.names).kind, Outcome::Kind::LinkedLegacy);
    EXPECT_TRUE(tmux_socket::points_to(p.l, p.c));
}

TEST(TmuxSocket, SecondServerAtTheDefaultPlaceIsMovedAside) {
    TmuxWorld w;
    Paths p(w);
    start_server(p.c);
    start_server(p.l);
    const auto before = std::chrono::system_clock::now();
    auto out = tmux_socket::ensure_at(p.c, p.l, p.names);
    ASSERT_EQ(out.kind, Outcome::Kind::Split);
    EXPECT_EQ(out.code(), 5);
    EXPECT_TRUE(out.stray.starts_with(p.l + ".stray-")) << out.stray;
    const auto secs = std::stoll(out.stray.substr(out.stray.rfind('-') + 1));
    EXPECT_NEAR(secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 2);
    EXPECT_TRUE(tmux_socket::answers(out.stray));
    EXPECT_TRUE(tmux_socket::points_to(p.l, p.c));
    TmuxWorld::kill_server(out.stray);
}

TEST(TmuxSocket, NoServerClearsStaleSocketsAndLaysTheLink) {
    TmuxWorld w;
    Paths p(w);
    stale_socket(p.c);
    auto out = tmux_socket::ensure_at(p.c, p.l, p.names);
    EXPECT_EQ(out.kind, Outcome::Kind::NoServer);
    EXPECT_FALSE(tmux_socket::exists_at_all(p.c));
    EXPECT_TRUE(tmux_socket::points_to(p.l, p.c));
}

TEST(TmuxSocket, ServerStartedAtTheDefaultPlaceIsAdopted) {
    TmuxWorld w;
    Paths p(w);
    std::filesystem::create_directories(std::filesystem::path(p.l).parent_path());
    start_server(p.l);
    auto out = tmux_socket::ensure_at(p.c, p.l, p.names);
    EXPECT_EQ(out.kind, Outcome::Kind::LinkedCanonical);
    EXPECT_TRUE(tmux_socket::points_to(p.c, p.l));
    EXPECT_TRUE(tmux_socket::answers(p.c));
}

TEST(TmuxSocket, ServerThatLostItsSocketIsRevived) {
    TmuxWorld w;
    Paths p(w);
    std::filesystem::create_directories(std::filesystem::path(p.l).parent_path());
    start_server(p.l);
    ::unlink(p.l.c_str());
    ASSERT_FALSE(tmux_socket::answers(p.l));
    // Only a server whose parent is process 1 is a candidate; skip where tmux's daemon is adopted by a subreaper.
    auto ps = process::run(process::Command("/bin/ps").add_args({"-axo", "pid=,ppid=,command="}), "",
                           process::Deadline::after(std::chrono::seconds(5)), 1 << 24);
    ASSERT_TRUE(ps);
    auto pid = tmux_socket::detail::find_detached_server(ps->stdout_bytes, {p.l});
    if (!pid) GTEST_SKIP() << "the tmux server's parent is not process 1 here";
    auto out = tmux_socket::ensure_at(p.c, p.l, {p.l});
    ASSERT_EQ(out.kind, Outcome::Kind::Revived) << out.debug();
    EXPECT_EQ(out.pid, *pid);
    ASSERT_TRUE(out.then);
    EXPECT_EQ(out.then->kind, Outcome::Kind::LinkedCanonical);
    EXPECT_EQ(out.debug(), "Revived { pid: " + std::to_string(*pid) + ", then: LinkedCanonical }");
}

TEST(TmuxSocket, DetachedServerMatchingRules) {
    const std::string ps = "  10     1 /usr/bin/tmux -u -L brek new-session\n"
                           "  11   500 /usr/bin/tmux -L brek\n"
                           "  12     1 mux -L brek\n"
                           "  x      1 /usr/bin/tmux -L brek\n"
                           "  13     1 /usr/bin/tmux -L brekx\n";
    EXPECT_EQ(tmux_socket::detail::find_detached_server(ps, {"-L brek"}), 10);
    EXPECT_EQ(tmux_socket::detail::find_detached_server(ps.substr(ps.find('\n') + 1), {"-L brek"}), std::nullopt);
}

TEST(TmuxSocket, PathsAndLinkComparison) {
    TmuxWorld w;
    ::unsetenv("HOME");
    EXPECT_EQ(tmux_socket::socket_dir(), "/tmp/.brek/tmux");
    EXPECT_EQ(tmux_socket::canonical(), "/tmp/.brek/tmux/brek");
    ::setenv("HOME", w.home.c_str(), 1);
    EXPECT_EQ(tmux_socket::legacy(), w.tmux_tmp.string() + "/tmux-" + std::to_string(::getuid()) + "/brek");
    const auto link = (w.root / "link").string();
    std::filesystem::create_symlink("/a//b/", link);
    EXPECT_TRUE(tmux_socket::points_to(link, "/a/b"));
    EXPECT_FALSE(tmux_socket::points_to(link, "/a/c"));
    EXPECT_FALSE(tmux_socket::points_to((w.root).string(), "/a/b"));
    EXPECT_TRUE(tmux_socket::is_symlink(link));
    EXPECT_TRUE(tmux_socket::exists_at_all(link));  // dangling still counts
}

TEST(TmuxSocket, EnsureIsRateLimitedWhileTheServerIsDown) {
    TmuxWorld w;
    const auto first = tmux_socket::ensure();
    EXPECT_NE(first.kind, Outcome::Kind::Ok);
    // The slow path laid the link for the next server; a second call within 2 s does nothing.
    std::filesystem::remove(tmux_socket::legacy());
    EXPECT_EQ(tmux_socket::ensure_code(), 0);
    EXPECT_FALSE(tmux_socket::exists_at_all(tmux_socket::legacy()));
}
