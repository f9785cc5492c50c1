#include "node_client/mesh_machine.h"
#include "ipc/service.h"
#include "node_client/node_client.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "tmux/ssh.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

using namespace brek;
using brek::test::TmuxWorld;

namespace {

void marker(const std::filesystem::path& dir, std::string_view content, unsigned mode = 0600) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "client-enabled") << content;
    ::chmod((dir / "client-enabled").c_str(), mode);
}

process::Deadline soon() { return process::Deadline::after(std::chrono::seconds(5)); }

}  // namespace

TEST(NodeClient, NotRoutedWithoutTheMarker) {
    TmuxWorld w;
    auto c = node_client::configured_client();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(node_client::state_dir(), w.home / ".brek" / "connectivity");
    EXPECT_FALSE(node_client::execute_with_readiness(std::nullopt, {"true"}, "", soon(), false, false));
    EXPECT_FALSE(node_client::transfer_if_enabled(w.remote(), "/a", "/b", node_client::Direction::Pull, soon()));
    EXPECT_FALSE(node_client::stream_command_if_enabled(w.remote(), "true", true));
}

TEST(NodeClient, MarkerValidation) {
    TmuxWorld w;
    const auto dir = w.root / "state";
    ::setenv("BREK_NODE_STATE_DIR", dir.c_str(), 1);
    marker(dir, node_client::kMarker);
    auto ok = node_client::configured_client();
    ASSERT_TRUE(ok && ok->has_value());
    EXPECT_EQ((*ok)->socket, dir / "node.sock");

    marker(dir, node_client::kMarker, 0644);
    EXPECT_EQ(node_client::configured_client().error().message,
              "node activation marker must be a private, user-owned regular file");
    marker(dir, "brekd-client-v2\n");
    EXPECT_EQ(node_client::configured_client().error().message, "invalid node activation marker");
    std::filesystem::remove(dir / "client-enabled");
    std::filesystem::create_symlink(w.root / "elsewhere", dir / "client-enabled");
    EXPECT_TRUE(node_client::configured_client().error().message.starts_with("node activation marker cannot be read: "));

    ::setenv("BREK_NODE_STATE_DIR", "relative/dir", 1);
    EXPECT_EQ(node_client::configured_client().error().message, "node state directory must be absolute");
    ::setenv("BREK_NODE_SOCKET", "rel.sock", 1);
    EXPECT_EQ(node_client::configured_client().error().message, "node socket must be an absolute path");
}

TEST(NodeClient, ConfiguredClientNeverFallsBackToSsh) {
    TmuxWorld w;
    marker(w.home / ".brek" / "connectivity", node_client::kMarker);
    auto m = w.remote("studio");
    m.machine_id.reset();
    auto routed = node_client::execute_with_readiness(m, {"true"}, "", soon(), false, false);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->error().message, "supervised execution requires a machine ID");
    EXPECT_EQ(node_client::stream_command_if_enabled(m, "x", true)->error().message, "no connectivity configuration");

    m.machine_id = "studio";
    node_client::MachineRecord rec{"other", "Other", "ssh", "h", "u"};
    m.node_config = node_client::machine_config(rec);
    EXPECT_EQ(node_client::execute_with_readiness(m, {"true"}, "", soon(), false, false)->error().message,
              "remote machine configuration identity mismatch");
    EXPECT_EQ(node_client::transfer_if_enabled(m, "/a", "/b", node_client::Direction::Push, soon())->error().message,
              "transfer target identity mismatch");
    EXPECT_EQ(node_client::stream_command_if_enabled(m, "x", true)->error().message, "stream target identity mismatch");

    // The tmux runner and ssh report the service's refusal instead of going around it.
    auto tmux_out = tmux::run({"list-sessions"}, m);
    ASSERT_FALSE(tmux_out);
    EXPECT_EQ(tmux_out.error().message, "remote machine configuration identity mismatch");
    auto ssh_out = tmux::ssh_command(m, "true", 2);
    ASSERT_FALSE(ssh_out);
    EXPECT_EQ(ssh_out.error().message, "remote machine configuration identity mismatch");
}

TEST(NodeClient, MachineConfigAndMeshResolution) {
    TmuxWorld w;
    node_client::MachineRecord rec{"mini", "Mini", "ssh", "mini.local", "me", 2200, "~/.ssh/id"};
    auto cfg = node_client::machine_config(rec);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->identity_file, w.home.string() + "/.ssh/id");
    EXPECT_FALSE(cfg->local);
    ::unsetenv("HOME");
    EXPECT_EQ(node_client::machine_config(rec).error(), "controller HOME unavailable");
    ::setenv("HOME", w.home.c_str(), 1);

    std::filesystem::create_directories(w.home / "data" / "BrekTerminal");
    std::ofstream(w.home / "data" / "BrekTerminal" / "config.json")
        << R"({"machines":[{"id":"mini","label":"Mini","kind":"ssh","host":"mini.local","user":"me","port":2200,
                            "identityFile":"~/keys/mini","alternateHosts":["Mini.local","10.0.0.9"]},
                           {"id":"here","kind":"local","host":"x"},
                           {"id":"typed","type":"local","host":"x","user":"me"},
                           {"id":"nouser","host":"x"},
                           {"id":"abs","host":"a","user":"me","identityFile":"/k/abs"}]})";
    auto mini = mesh::resolve_machine_for_mesh(" mini ");
    ASSERT_TRUE(mini);
    EXPECT_EQ(mini->host, "mini.local");
    EXPECT_EQ(mini->user, "me");
    EXPECT_EQ(mini->port, 2200);
    EXPECT_EQ(mini->machine_id, "mini");
    EXPECT_EQ(mini->identity_file, w.home.string() + "/keys/mini");
    EXPECT_EQ(mini->route_hosts, (std::vector<std::string>{"10.0.0.9"}));
    EXPECT_EQ(mesh::resolve_machine_for_mesh("abs")->identity_file, "/k/abs");
    ASSERT_TRUE(mini->node_config);
    EXPECT_EQ(mini->node_config->id, "mini");
    for (const char* none : {"local", "host", "", "  ", "here", "typed", "nouser", "unknown"})
        EXPECT_FALSE(mesh::resolve_machine_for_mesh(none)) << none;
}

TEST(NodeClient, RoutesCommandsThroughARunningService) {
    TmuxWorld w;
    auto bound = ipc::Service::bind(w.root / "state");
    ASSERT_TRUE(bound) << bound.error().message;
    const auto socket = (*bound)->socket_path();
    std::atomic<bool> stop{false};
    std::thread runner([&, s = std::move(*bound)]() mutable { (void)ipc::Service::run(std::move(s), stop); });
    ::setenv("BREK_NODE_SOCKET", socket.c_str(), 1);

    auto routed = node_client::execute_with_readiness(std::nullopt, {"/bin/sh", "-c", "cat; echo err >&2; exit 4"},
                                                      "piped", soon(), false, false);
    ASSERT_TRUE(routed);
    ASSERT_TRUE(*routed) << (*routed).error().message;
    EXPECT_EQ((*routed)->stdout_bytes, "piped");
    EXPECT_EQ((*routed)->stderr_bytes, "err\n");
    EXPECT_EQ((*routed)->exit_code(), 4);

    // A machine the service does not know is the service's refusal, never a quiet fallback.
    auto m = w.remote("studio");
    m.machine_id = "studio";
    m.node_config = node_client::machine_config(node_client::MachineRecord{"studio", "Studio", "ssh", "h", "u"});
    ASSERT_TRUE(m.node_config && m.node_config->revision);
    auto unknown = node_client::execute_with_readiness(m, {"true"}, "", soon(), false, false);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE((*unknown).error().message.starts_with("unknown machine")) << (*unknown).error().message;

    // A streamed command is the daemon's channel mode for that machine.
    const auto fake = w.root / "brekd";
    std::ofstream(fake) << "#!/bin/sh\n";
    ::chmod(fake.c_str(), 0755);
    ::setenv("BREK_NODE_EXECUTABLE", fake.c_str(), 1);
    auto stream = node_client::stream_command_if_enabled(m, "tail -f x", true);
    ASSERT_TRUE(stream && *stream);
    EXPECT_EQ((*stream)->program, fake.string());
    EXPECT_EQ((*stream)->args,
              (std::vector<std::string>{"channel", "--require-tmux", "--ready-timeout-ms", "120000", "--machine",
                                        "studio", "--revision", *m.node_config->revision, "--", "tail -f x"}));
    ::setenv("BREK_NODE_EXECUTABLE", (w.root / "missing").c_str(), 1);
    EXPECT_EQ(node_client::stream_command_if_enabled(m, "x", false)->error().message,
              "connection service helper missing; direct SSH fallback refused");
    ::unsetenv("BREK_NODE_EXECUTABLE");
    ::unsetenv("BREK_NODE_SOCKET");
    stop.store(true);
    runner.join();
}
