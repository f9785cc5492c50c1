#include "node_client/mesh_machine.h"
#include "ipc/client.h"
#include "ipc/service.h"
#include "ipc/wire.h"
#include "node_client/node_client.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "tmux/ssh.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The connection service in this process, named by BREK_NODE_SOCKET while it runs.
struct RunningService {
    std::filesystem::path socket;
    std::atomic<bool> stop{false};
    std::thread runner;
    explicit RunningService(const std::filesystem::path& state) {
        auto bound = ipc::Service::bind(state);
        EXPECT_TRUE(bound) << bound.error().message;
        if (!bound) return;
        socket = (*bound)->socket_path();
        runner = std::thread([this, s = std::move(*bound)]() mutable { (void)ipc::Service::run(std::move(s), stop); });
        ::setenv("BREK_NODE_SOCKET", socket.c_str(), 1);
    }
    bool up() const { return runner.joinable(); }
    ~RunningService() {
        ::unsetenv("BREK_NODE_SOCKET");
        stop.store(true);
        if (runner.joinable()) runner.join();
    }
};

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
    RunningService service(w.root / "state");
    ASSERT_TRUE(service.up());
    const auto socket = service.socket;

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
}

TEST(NodeClient, TmuxCommandsWaitForReadinessWithinTheDeadline) {
    TmuxWorld w;
    RunningService service(w.root / "state");
    ASSERT_TRUE(service.up());
    const auto socket = service.socket;

    // A machine the service knows but has no trusted identity for.
    const nlohmann::json record = {{"id", "studio"}, {"type", "ssh"}, {"host", "127.0.0.1"}, {"port", 1}, {"user", "me"}};
    auto converted = wire::MachineConfig::from_brek(record, w.home.string());
    ASSERT_TRUE(converted) << converted.error().message;
    ASSERT_TRUE(ipc::Client(socket).call(ipc::op::Configure{*converted}, std::chrono::seconds(5)));
    auto m = w.remote("studio");
    m.machine_id = "studio";
    m.node_config = node_client::machine_config(record);
    ASSERT_TRUE(m.node_config) << m.node_config.error();

    // The probe's refusal comes back as it is, within the deadline, and nothing is dispatched.
    const auto started = std::chrono::steady_clock::now();
    auto refused = node_client::execute_tmux_read_if_enabled(m, {"tmux", "ls"},
                                                             process::Deadline::after(std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_TRUE((*refused).error().message.starts_with("SSH identity not enrolled")) << (*refused).error().message;

    // Without a revision nothing can be pinned: refused before any probe.
    m.node_config->revision.reset();
    auto missing = node_client::execute_tmux_if_enabled(m, {"true"}, "", soon());
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ((*missing).error().message, "remote tmux revision missing");
    // Commands that need no tmux still go straight to the service.
    auto plain = node_client::execute_read_if_enabled(std::nullopt, {"/bin/echo", "hi"}, soon());
    ASSERT_TRUE(plain && *plain) << (*plain).error().message;
    EXPECT_EQ((*plain)->stdout_bytes, "hi\n");
}

TEST(NodeClient, TransferPathsAreResolvedBeforeSending) {
    TmuxWorld w;
    marker(w.home / ".brek" / "connectivity", node_client::kMarker);
    auto m = w.remote("studio");
    m.machine_id = "studio";
    m.node_config = node_client::machine_config(
        nlohmann::json{{"id", "studio"}, {"type", "ssh"}, {"host", "h"}, {"user", "u"}});
    // No service listens: the paths are checked first, then the send fails; never a fallback.
    ::unsetenv("HOME");
    auto no_home = node_client::transfer_if_enabled(m, "~/f", "/r", node_client::Direction::Push, soon());
    ::setenv("HOME", w.home.c_str(), 1);
    EXPECT_FALSE(no_home);  // without HOME there is no marker either: not enabled
    auto bad = node_client::transfer_if_enabled(m, "/tmp/\xff", "/r", node_client::Direction::Push, soon());
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ((*bad).error().message, "transfer path is not UTF8");
    auto unsent = node_client::transfer_if_enabled(m, "~/f", "/r", node_client::Direction::Pull, soon());
    ASSERT_TRUE(unsent && !*unsent);
    EXPECT_NE((*unsent).error().message, "transfer path is not UTF8");
}

TEST(NodeClient, RemoteTmuxCommandsAndCopiesThroughTheServiceOverSsh) {
    TmuxWorld w;
    BREK_REQUIRE_SSHD(w);
    RunningService service(w.root / "state");
    ASSERT_TRUE(service.up());
    auto m = w.remote("studio");
    const nlohmann::json record = {{"id", "studio"},          {"type", "ssh"},
                                   {"host", "127.0.0.1"},     {"port", m.port.value_or(22)},
                                   {"user", m.user},          {"identityFile", *m.identity_file}};
    m.node_config = node_client::machine_config(record);
    ASSERT_TRUE(m.node_config) << m.node_config.error();
    const ipc::Client client(service.socket);
    auto converted = wire::MachineConfig::from_brek(record, w.home.string());
    ASSERT_TRUE(converted);
    ASSERT_TRUE(client.call(ipc::op::Configure{*converted}, std::chrono::seconds(5)));
    auto enrolled = client.call(ipc::op::EnrollSshIdentity{"studio", *m.node_config->revision, {w.sshd->host_public_key()}},
                                std::chrono::seconds(10));
    ASSERT_TRUE(enrolled) << enrolled.error().message;

    // The readiness wait sees the remote tmux and then runs the command there.
    auto ran = node_client::execute_tmux_read_if_enabled(m, {"/bin/sh", "-c", "echo remote"},
                                                         process::Deadline::after(std::chrono::seconds(30)));
    ASSERT_TRUE(ran);
    ASSERT_TRUE(*ran) << (*ran).error().message;
    EXPECT_EQ((*ran)->stdout_bytes, "remote\n");

    // A copy: "~/" is this HOME; the service confirms the replacement.
    std::ofstream(w.home / "up.txt") << "payload";
    const auto target = w.root / "copied.txt";
    auto copied = node_client::transfer_if_enabled(m, "~/up.txt", target.string(), node_client::Direction::Push,
                                                   process::Deadline::after(std::chrono::seconds(60)));
    ASSERT_TRUE(copied);
    ASSERT_TRUE(*copied) << (*copied).error().message;
    EXPECT_EQ(**copied, "ok");
    std::ifstream in(target);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "payload");
}
