#pragma once
// A private world for tmux tests: a temporary HOME (so the private socket is
// inside it), TMUX_TMPDIR (so tmux's default place is inside it too), and on
// teardown the test's tmux server is killed and the environment put back.
// Never touches the user's server.

#include "tests/home_fixture.h"
#include "tests/sshd_fixture.h"
#include "tmux/machine.h"
#include "tmux_socket/tmux_socket.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brek::test {

using brek::testing::SshdFixture;
using brek::testing::SshdOptions;

class TmuxWorld {
public:
    TmuxWorld() {
        char tmpl[] = "/tmp/bt-XXXXXX";
        root = ::mkdtemp(tmpl);
        home = root / "h";
        tmux_tmp = root / "t";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(tmux_tmp);
        ::chmod(tmux_tmp.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMUX_TMPDIR", tmux_tmp.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::unsetenv("BREK_NODE_SOCKET");
        ::unsetenv("BREK_NODE_STATE_DIR");
        ::unsetenv("TMUX");
        // Each world is a fresh computer: its first tmux command must see the slow check.
        tmux_socket::detail::reset_rate_limit();
    }
    ~TmuxWorld() {
        sshd.reset();
        kill_server(tmux_socket::canonical());
        kill_server(tmux_socket::legacy());
        expect_no_process_left();
        m_env.restore();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Processes (other than this one) started in this world: everything a
    // world's tmux server or test starts inherits its TMUX_TMPDIR.
    std::vector<pid_t> processes_left() const {
        const std::string mark = "TMUX_TMPDIR=" + tmux_tmp.string();
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (pid == ::getpid()) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            for (std::string var; std::getline(in, var, '\0');)
                if (var == mark) {
                    out.push_back(pid);
                    break;
                }
        }
        return out;
    }

    // A test leaves nothing running behind it: the server's children end with
    // it, and anything still there after a grace period is reported and ended.
    void expect_no_process_left() const {
        std::vector<pid_t> left;
        for (int i = 0; i < 250 && !(left = processes_left()).empty(); ++i) ::usleep(20000);
        for (const pid_t pid : left) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            ADD_FAILURE() << "process " << pid << " (" << cmdline << ") outlived its test";
            ::kill(pid, SIGKILL);
        }
    }

    static void kill_server(const std::string& socket) {
        const std::string c = "tmux -S '" + socket + "' kill-server >/dev/null 2>&1";
        (void)std::system(c.c_str());
    }

    // Starts sshd for "another machine"; false (with why) when sshd cannot start.
    bool start_sshd(std::string& why) {
        sshd = SshdFixture::start(root / "sshd",
                                  {.set_env = {"HOME=" + home.string(), "TMUX_TMPDIR=" + tmux_tmp.string()},
                                   .extra_listen = {"127.0.0.2"}},
                                  &why);
        if (!sshd) return false;
        std::filesystem::create_directories(home / ".brek");
        std::ofstream(home / ".brek" / "known_hosts") << sshd->known_hosts_lines({"127.0.0.1", "127.0.0.2"});
        return true;
    }

    tmux::RemoteMachine remote(const std::string& id = "far") const {
        tmux::RemoteMachine m;
        m.host = "127.0.0.1";
        const passwd* pw = ::getpwuid(::getuid());
        m.user = pw ? pw->pw_name : "root";
        m.machine_id = id;
        m.port = sshd ? sshd->port() : 0;
        m.identity_file = sshd ? sshd->client_key().string() : "";
        return m;
    }

private:
    brek::testing::EnvSnapshot m_env;  // first: taken before the world changes anything

public:
    std::filesystem::path root, home, tmux_tmp;
    std::optional<SshdFixture> sshd;
};

}  // namespace brek::test

#define BREK_REQUIRE_SSHD(world)                                         \
    do {                                                                 \
        std::string why_;                                                \
        if (!(world).start_sshd(why_)) GTEST_SKIP() << "sshd cannot start: " << why_; \
    } while (0)
