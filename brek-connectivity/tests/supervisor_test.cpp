#include "supervisor/supervisor.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
using brek::testing::SshdFixture;
using brek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::atomic<bool> kNever{false};

process::Deadline in(std::chrono::milliseconds d) { return process::Deadline::after(d); }

struct World {
    TempDir tmp;
    fs::path state;
    std::unique_ptr<Supervisor> sup;

    World() {
        ::setenv("HOME", tmp.path().c_str(), 1);
        state = tmp.path() / "state";
        auto opened = Supervisor::open(state);
        EXPECT_TRUE(opened) << opened.error().message;
        if (opened) sup = std::move(*opened);
    }
};

MachineConfig remote(std::string id, const SshdFixture& sshd) {
    MachineConfig c;
    c.id = std::move(id);
    c.user = sshd.user();
    c.endpoints = {{"127.0.0.1", sshd.port()}};
    c.identity_file = sshd.client_key().string();
    return c;
}

std::optional<SshdFixture> start_sshd(const fs::path& dir, std::optional<fs::path> key = std::nullopt) {
    return SshdFixture::start(dir, std::move(key));
}

// Runs one remote command through a master's client arguments.
process::RunResult through(const ConnectionPlan& plan, std::string command, process::Deadline deadline) {
    process::Command cmd("/usr/bin/ssh");
    cmd.add_args(plan.ssh_args);
    cmd.arg(std::move(command));
    return process::run(cmd, "", deadline, 1 << 20);
}

}  // namespace

TEST(SupervisorOpen, MarksEmptyFolderAndRefusesForeignOnes) {
    TempDir tmp;
    EXPECT_EQ(Supervisor::open("relative/state").error().message, "service state directory must be absolute");

    auto sup = Supervisor::open(tmp.path() / "s");
    ASSERT_TRUE(sup) << sup.error().message;
    EXPECT_EQ(brek::testing::read_text_file(tmp.path() / "s" / ".brekd-state-v1"), "1\n");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "s" / "ssh"));
    EXPECT_TRUE(fs::exists(tmp.path() / "s" / "node.lock"));

    // A second service on the same folder gives up after about a second.
    auto second = Supervisor::open(tmp.path() / "s");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another service already owns this state directory");
    sup->reset();
    EXPECT_TRUE(Supervisor::open(tmp.path() / "s"));

    fs::create_directories(tmp.path() / "busy");
    ::chmod((tmp.path() / "busy").c_str(), 0700);
    std::ofstream(tmp.path() / "busy" / "file") << "x";
    EXPECT_EQ(Supervisor::open(tmp.path() / "busy").error().message,
              "refusing to use an unmarked, nonempty directory for service state");

    fs::create_directories(tmp.path() / "open");
    ::chmod((tmp.path() / "open").c_str(), 0750);
    EXPECT_EQ(Supervisor::open(tmp.path() / "open").error().message,
              "service state requires a private, owned directory (not a symlink)");
}

TEST(SupervisorOpen, CorruptCacheIsToleratedOnlyWithABoundSource) {
    TempDir tmp;
    const fs::path s = tmp.path() / "s";
    { ASSERT_TRUE(Supervisor::open(s)); }
    std::ofstream(s / "machines.json") << "{not json";
    ::chmod((s / "machines.json").c_str(), 0600);
    auto refused = Supervisor::open(s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("invalid persisted configuration: "));

    std::ofstream(s / "source.json") << R"({"path":"/nonexistent/config.json","home":"/home/x"})";
    auto opened = Supervisor::open(s);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->configuration_cache_error().has_value());
    EXPECT_TRUE((*opened)->status().empty());
}

TEST(SupervisorRegistry, ConfigureLooksUpAndKeepsEqualRecords) {
    World w;
    ASSERT_TRUE(w.sup);
    MachineConfig c;
    c.id = "m1";
    c.user = "u";
    c.endpoints = {{"h", 22}};
    auto rev = w.sup->configure(c);
    ASSERT_TRUE(rev);
    EXPECT_EQ(*rev, c.revision());
    auto first = w.sup->machine("m1");
    ASSERT_TRUE(first);
    const auto written = fs::last_write_time(w.state / "machines.json");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*w.sup->configure(c), *rev);
    EXPECT_EQ(fs::last_write_time(w.state / "machines.json"), written);
    EXPECT_EQ(w.sup->machine("m1")->get(), first->get());

    c.user = "v";
    ASSERT_TRUE(w.sup->configure(c));
    EXPECT_NE(w.sup->machine("m1")->get(), first->get());
    EXPECT_EQ(w.sup->machine("nope").error().message, "unknown machine 'nope'");
    EXPECT_EQ(w.sup->machine("").error().message, "invalid machine ID");

    // The cache brings the machines back after a restart.
    w.sup.reset();
    auto again = Supervisor::open(w.state);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->configuration("m1")->user, "v");
}

TEST(SupervisorSource, BindRefreshRejectAndKeepRunningMachines) {
    World w;
    ASSERT_TRUE(w.sup);
    const fs::path src = w.tmp.path() / "config.json";
    auto write_source = [&](const std::string& text) {
        std::ofstream(src) << text;
        ::chmod(src.c_str(), 0600);
    };
    write_source(R"({"machines":[{"id":"m","type":"ssh","user":"u","host":"h"},{"id":"l","type":"local"}]})");
    ASSERT_TRUE(w.sup->bind_source(src, "/home/u"));
    auto m = w.sup->machine("m");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->config.known_hosts, "/home/u/.brek/known_hosts");

    // Same path written with a doubled slash: accepted; another home: refused.
    const std::string doubled = w.tmp.path().string() + "//config.json";
    EXPECT_TRUE(w.sup->bind_source(doubled, "/home/u"));
    EXPECT_EQ(w.sup->bind_source(src, "/home/other").error().message,
              "service is already bound to another configuration source");
    MachineConfig c;
    c.id = "x";
    c.local = true;
    EXPECT_EQ(w.sup->configure(c).error().message,
              "edit the bound configuration source; per-client configuration is disabled");

    // Duplicates and a missing id are reported; the running "m" is kept but refused.
    write_source(
        R"({"machines":[{"id":"m","type":"ssh","user":"u","host":"h2"},{"id":"m","type":"ssh","user":"u","host":"h3"},{"type":"ssh"}]})");
    ASSERT_TRUE(w.sup->refresh_source());
    const auto issues = w.sup->configuration_issues();
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].reason, "duplicate machine ID in configuration");
    EXPECT_EQ(issues[1].source_index, 1u);
    EXPECT_EQ(issues[2].machine_id, std::nullopt);
    EXPECT_EQ(issues[2].reason, "machine ID missing");
    EXPECT_EQ(w.sup->machine("m").error().message,
              "machine 'm' configuration invalid: duplicate machine ID in configuration");
    EXPECT_EQ(w.sup->retained_machine("m")->get(), m->get());
    EXPECT_FALSE(w.sup->machine("l"));

    write_source(R"({"machines":{}})");
    EXPECT_EQ(w.sup->refresh_source().error().message, "configuration has no machines array");
    EXPECT_TRUE(w.sup->retained_machine("m"));
}

TEST(SupervisorSource, UnchangedConfigurationsKeepTheirMachine) {
    World w;
    ASSERT_TRUE(w.sup);
    const fs::path src = w.tmp.path() / "config.json";
    const std::string text = R"({"machines":[{"id":"m","type":"ssh","user":"u","host":"h"}]})";
    std::ofstream(src) << text;
    ASSERT_TRUE(w.sup->bind_source(src, "/home/u"));
    auto before = *w.sup->machine("m");
    std::this_thread::sleep_for(20ms);
    std::ofstream(src) << text;  // touched, same content
    ASSERT_TRUE(w.sup->refresh_source());
    EXPECT_EQ(w.sup->machine("m")->get(), before.get());
}

TEST(SupervisorRoutes, RememberKeepsFourNewestOutsideTheConfiguration) {
    World w;
    ASSERT_TRUE(w.sup);
    MachineConfig c;
    c.id = "m";
    c.user = "u";
    c.endpoints = {{"h", 22}};
    w.sup->remember_route(c, {"h", 22});
    EXPECT_FALSE(w.sup->learned_routes("m"));
    for (int i = 1; i <= 5; ++i) w.sup->remember_route(c, {"r" + std::to_string(i), 22});
    const auto routes = read_learned_routes(w.state / "routes.json");
    ASSERT_EQ(routes.at("m").routes.size(), 4u);
    EXPECT_EQ(routes.at("m").routes[0].host, "r5");
    EXPECT_EQ(routes.at("m").routes[3].host, "r2");
    EXPECT_EQ(brek::testing::read_text_file(w.state / "routes.json").substr(0, 34), R"({"m":[{"host":"r5","port":22},{"ho)");
}

TEST(SupervisorHealth, LocalMachinesNeedNoMasterAndReportReady) {
    World w;
    ASSERT_TRUE(w.sup);
    MachineConfig c;
    c.id = "local";
    c.local = true;
    ASSERT_TRUE(w.sup->configure(c));
    auto m = *w.sup->machine("local");
    m->failed("timed out", true);
    auto master = w.sup->ensure_checked(m, in(1s), kNever, false);
    ASSERT_TRUE(master);
    EXPECT_EQ(*master, nullptr);
    auto plan = w.sup->connect("local", in(1s), kNever);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->ssh_args.empty());
    const auto st = w.sup->status();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_TRUE(st[0].ssh_ready);
    EXPECT_TRUE(st[0].identity_pinned);
    EXPECT_FALSE(st[0].verified_age_ms);
    EXPECT_EQ(st[0].to_json().dump().substr(0, 42), R"({"configuration_valid":true,"failure_kind")");
}

TEST(SupervisorHealth, NotEnrolledRefusesBeforeAnyConnection) {
    World w;
    ASSERT_TRUE(w.sup);
    MachineConfig c;
    c.id = "m";
    c.user = "u";
    c.endpoints = {{"127.0.0.1", 1}};
    ASSERT_TRUE(w.sup->configure(c));
    auto r = w.sup->connect("m", in(3s), kNever);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("identity not enrolled"), std::string::npos);
    auto st = w.sup->status();
    EXPECT_EQ(st[0].failure_kind, FailureKind::host_identity);
    EXPECT_FALSE(st[0].identity_pinned);
    EXPECT_EQ(st[0].retry_after_ms, 0u);  // a known-hosts failure grows no back-off
    EXPECT_TRUE(w.sup->heal_machine_ids() == std::vector<std::string>{"m"});
}

TEST(SupervisorSsh, ConnectsThroughOneVerifiedMasterAndReusesIt) {
    World w;
    ASSERT_TRUE(w.sup);
    auto sshd = start_sshd(w.tmp.path() / "sshd");
    if (!sshd) GTEST_SKIP() << "sshd could not be started on a loopback port";
    auto c = remote("m", *sshd);
    auto rev = w.sup->configure(c);
    ASSERT_TRUE(rev);
    ASSERT_TRUE(w.sup->enroll_ssh_identity("m", *rev, {sshd->host_public_key()}, "test", in(2s)));

    auto plan = w.sup->connect("m", in(20s), kNever);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->endpoint->port, sshd->port());
    ASSERT_TRUE(plan->control_path);
    auto out = through(*plan, "printf %s hello", in(10s));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_bytes, "hello");

    // Within 5 s of its verification the same master is handed out again.
    auto again = w.sup->connect("m", in(20s), kNever);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->control_path, plan->control_path);
    const auto st = w.sup->status();
    EXPECT_TRUE(st[0].ssh_ready);
    EXPECT_TRUE(st[0].identity_pinned);

    // The plan's client arguments cannot dial on their own: without the socket they fail at once.
    ASSERT_TRUE(w.sup->disconnect("m", in(2s)));
    EXPECT_FALSE(fs::exists(*plan->control_path));
    auto orphan = through(*plan, "true", in(10s));
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->success());
}

TEST(SupervisorSsh, ChangedHostKeyIsRefused) {
    World w;
    ASSERT_TRUE(w.sup);
    auto first = start_sshd(w.tmp.path() / "a");
    if (!first) GTEST_SKIP() << "sshd could not be started on a loopback port";
    auto impostor = start_sshd(w.tmp.path() / "b", first->client_key());
    ASSERT_TRUE(impostor);
    // The machine is pinned to the first server's key but answered by another host key.
    auto c = remote("m", *impostor);
    auto rev = w.sup->configure(c);
    ASSERT_TRUE(w.sup->enroll_ssh_identity("m", *rev, {first->host_public_key()}, "test", in(2s)));
    auto plan = w.sup->connect("m", in(20s), kNever);
    ASSERT_FALSE(plan);
    EXPECT_EQ(failure_kind(plan.error().message), FailureKind::host_identity) << plan.error().message;
    const auto st = w.sup->status();
    EXPECT_EQ(st[0].failure_kind, FailureKind::host_identity);
    EXPECT_GT(st[0].retry_after_ms, 0u);
    // While backing off, the next attempt is refused without dialling.
    auto backoff = w.sup->connect("m", in(20s), kNever);
    ASSERT_FALSE(backoff);
    EXPECT_TRUE(backoff.error().message.starts_with("SSH reconnect backing off for ")) << backoff.error().message;
    EXPECT_NE(backoff.error().message.find("; last failure: "), std::string::npos);

    // Enrolling the impostor's key over the pinned one is refused.
    EXPECT_EQ(w.sup->enroll_ssh_identity("m", *rev, {impostor->host_public_key()}, "test", in(2s)).error().message,
              "SSH identity is already pinned; refusing silent replacement");
}

TEST(SupervisorSsh, RefusedLoginIsAuthentication) {
    World w;
    ASSERT_TRUE(w.sup);
    auto sshd = start_sshd(w.tmp.path() / "sshd");
    if (!sshd) GTEST_SKIP() << "sshd could not be started on a loopback port";
    const fs::path stranger = w.tmp.path() / "stranger";
    ASSERT_TRUE(brek::testing::make_key(stranger));
    auto c = remote("m", *sshd);
    c.identity_file = stranger.string();
    auto rev = w.sup->configure(c);
    ASSERT_TRUE(w.sup->enroll_ssh_identity("m", *rev, {sshd->host_public_key()}, "test", in(2s)));
    auto plan = w.sup->connect("m", in(20s), kNever);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().message.find("Permission denied"), std::string::npos) << plan.error().message;
    EXPECT_EQ(w.sup->status()[0].failure_kind, FailureKind::authentication);
}

TEST(SupervisorSsh, KilledMasterFailsInFlightCallsAndIsReopened) {
    World w;
    ASSERT_TRUE(w.sup);
    auto sshd = start_sshd(w.tmp.path() / "sshd");
    if (!sshd) GTEST_SKIP() << "sshd could not be started on a loopback port";
#ifdef BREK_TEST_BREKD
    // Masters run under the parent guard here, as the service runs them.
    auto pinned = parent_guard::pin_executable(w.state, BREK_TEST_BREKD);
    ASSERT_TRUE(pinned) << pinned.error().message;
    w.sup->set_guard_executable(*pinned);
#endif
    auto rev = w.sup->configure(remote("m", *sshd));
    ASSERT_TRUE(w.sup->enroll_ssh_identity("m", *rev, {sshd->host_public_key()}, "test", in(2s)));
    auto m = *w.sup->machine("m");
    auto master = w.sup->ensure_checked(m, in(20s), kNever, false);
    ASSERT_TRUE(master) << master.error().message;
    ASSERT_TRUE(*master);
    const auto plan = (*master)->plan;
    const pid_t group = (*master)->pid();

    auto in_flight = std::async(std::launch::async, [&] { return through(plan, "sleep 60", in(30s)); });
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    ASSERT_EQ(in_flight.wait_for(15s), std::future_status::ready) << "an in-flight call hung on a dead master";
    auto result = in_flight.get();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success());

    // SIGKILL reaches the guard asynchronously; under load the group leader
    // may still be exiting when the client has already seen the connection drop.
    for (int i = 0; i < 500 && (*master)->alive(); ++i) std::this_thread::sleep_for(10ms);
    master->reset();
    auto reopened = w.sup->ensure_checked(m, in(20s), kNever, false);
    ASSERT_TRUE(reopened) << reopened.error().message;
    ASSERT_TRUE(*reopened);
    EXPECT_NE((*reopened)->plan.control_path, plan.control_path);
    auto out = through((*reopened)->plan, "printf %s again", in(10s));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "again");
}
