#pragma once
// A supervisor in a temporary HOME with one remote machine "m" served by a
// private sshd on loopback. Remote sessions get their own HOME and tmux folder
// inside the temporary folder, so nothing touches the user's own files or
// tmux server.

#include "supervisor/supervisor.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brek::testing {

inline const std::atomic<bool> kNever{false};

inline process::Deadline in(std::chrono::milliseconds d) { return process::Deadline::after(d); }

struct RemoteWorld {
    TempDir tmp;
    std::filesystem::path state, remote_home, tmux_dir;
    std::optional<SshdFixture> sshd;
    std::unique_ptr<supervisor::Supervisor> sup;
    std::string revision;

    RemoteWorld() {
        namespace fs = std::filesystem;
        ::setenv("HOME", tmp.path().c_str(), 1);
        state = tmp.path() / "state";
        remote_home = tmp.path() / "remote-home";
        tmux_dir = tmp.path() / "tmux";
        fs::create_directories(remote_home);
        fs::create_directories(tmux_dir);
        ::chmod(tmux_dir.c_str(), 0700);
        sshd = SshdFixture::start(tmp.path() / "sshd", std::nullopt,
                                  "SetEnv HOME=" + remote_home.string() + " TMUX_TMPDIR=" + tmux_dir.string() + "\n");
        auto opened = supervisor::Supervisor::open(state);
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened || !sshd) return;
        sup = std::move(*opened);
        supervisor::MachineConfig c;
        c.id = "m";
        c.user = sshd->user();
        c.endpoints = {{"127.0.0.1", sshd->port()}};
        c.identity_file = sshd->client_key().string();
        auto rev = sup->configure(c);
        EXPECT_TRUE(rev);
        revision = rev.value_or("");
        auto enrolled = sup->enroll_ssh_identity("m", revision, {sshd->host_public_key()}, "test", in(std::chrono::seconds(2)));
        EXPECT_TRUE(enrolled) << enrolled.error().message;
    }
    ~RemoteWorld() {
        sup.reset();
        if (sshd) sshd->stop();
        // tmux servers the tests started on their private sockets.
        for (const auto& name : {"brek", "brek-test"}) {
            run_quiet({"/usr/bin/env", "TMUX_TMPDIR=" + tmux_dir.string(), "/usr/bin/tmux", "-L", name, "kill-server"});
        }
    }
    bool ready() const { return sup && sshd; }

    supervisor::MachineConfig local_config(std::string id) {
        supervisor::MachineConfig c;
        c.id = std::move(id);
        c.local = true;
        return c;
    }
};

}  // namespace brek::testing
