#include "supervisor/provisioning.h"
#include "supervisor/supervisor.h"
#include "supervisor/tmux_capability.h"
#include "tmux_tap.h"

#include "remote_world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/utsname.h>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
using brek::testing::in;
using brek::testing::kNever;
using brek::testing::read_text_file;
using brek::testing::RemoteWorld;
namespace fs = std::filesystem;

namespace {

process::Output output(std::string out, std::string err, int code) {
    process::Output o;
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = std::move(err);
    o.status = code << 8;
    return o;
}

std::string machine_arch() {
    utsname u{};
    ::uname(&u);
    return u.machine;
}

}  // namespace

TEST(TmuxCapability, RepliesAreJudgedByTokenAndExitCode) {
    using tmux_capability::parse_output;
    const std::string head = std::string("/usr/bin/tmux\0tmux 3.3a\0", 24);
    auto present = parse_output(output(head + "tok\n", "", 0), "tok");
    EXPECT_TRUE(present.ready);
    EXPECT_EQ(present.server_present, true);
    auto absent = parse_output(output(head, "no server running on /tmp/tmux-0/brek", 1), "tok");
    EXPECT_TRUE(absent.ready);
    EXPECT_EQ(absent.server_present, false);
    auto no_dir = parse_output(output(head, "error connecting to /tmp/x/brek (No such file or directory)", 1), "tok");
    EXPECT_TRUE(no_dir.ready);
    auto other = parse_output(output(head + "other\n", "", 0), "tok");
    EXPECT_FALSE(other.ready);
    EXPECT_FALSE(other.server_present.has_value());
    EXPECT_EQ(other.error, "tmux server capability unverified: ");
    EXPECT_EQ(parse_output(output("", "", 69), "t").error, "tmux not installed or not executable");
    EXPECT_EQ(parse_output(output("", " bad flag ", 65), "t").error, "tmux version probe failed: bad flag");
    EXPECT_EQ(parse_output(output(std::string("/t\0mux 1\0", 9), "", 0), "t").error, "invalid tmux capability reply");

    EXPECT_EQ((TmuxProbe{std::nullopt, "a b"}.validate().error().message), "invalid tmux socket name");
    EXPECT_EQ((TmuxProbe{std::nullopt, std::string(129, 'a')}.validate().error().message), "invalid tmux socket name");
    EXPECT_EQ((TmuxProbe{"tmux", "brek"}.validate().error().message), "tmux capability executable must be an absolute path");
    EXPECT_EQ(TmuxCapability::unavailable("x").to_json().dump(),
              R"({"error":"x","executable":null,"ready":false,"server_present":null,"version":null})");

    tmux_capability::LockRegistry registry;
    auto a = tmux_capability::scoped_lock(registry, "m");
    auto b = tmux_capability::scoped_lock(registry, "m");
    EXPECT_EQ(a->get(), b->get());
    a->reset();
    b->reset();
    (void)tmux_capability::scoped_lock(registry, "n");
    EXPECT_EQ(registry.locks.size(), 1u);  // the dead entry for "m" went on the next lookup
}

TEST(TmuxProvision, ValidationRefusesBeforeRemoteWork) {
    TmuxProvision ok{{{"/b/tmux", "tmux"}}, "Linux", "x86_64", "~/.brek/tmux-root", "brek"};
    EXPECT_TRUE(ok.validate());
    EXPECT_EQ(ok.to_json().dump(),
              R"({"arch":"x86_64","files":[{"local_path":"/b/tmux","name":"tmux"}],"install_root":"~/.brek/tmux-root","os":"Linux"})");
    struct Case {
        std::function<void(TmuxProvision&)> change;
        std::string error;
    };
    const std::vector<Case> cases{
        {[](auto& p) { p.files.clear(); }, "tmux bundle requires 1..32 files"},
        {[](auto& p) { p.os = "Windows"; }, "unsupported tmux bundle platform"},
        {[](auto& p) { p.install_root = "/opt"; }, "invalid explicit tool installation root"},
        {[](auto& p) { p.install_root = "~/"; }, "invalid explicit tool installation root"},
        {[](auto& p) { p.install_root = "/a/../b"; }, "invalid explicit tool installation root"},
        {[](auto& p) { p.files.push_back({"/b/x", ".hidden"}); }, "invalid, duplicate or non-flat bundle file"},
        {[](auto& p) { p.files.push_back({"/b/x", "a/b"}); }, "invalid, duplicate or non-flat bundle file"},
        {[](auto& p) { p.files.push_back({"/b/x", "tmux"}); }, "invalid, duplicate or non-flat bundle file"},
        {[](auto& p) { p.files = {{"/b/x", "libevent.so"}}; }, "tmux bundle must include tmux"},
        {[](auto& p) { p.socket_name = "a/b"; }, "invalid tmux socket name"},
    };
    for (const auto& c : cases) {
        TmuxProvision p = ok;
        c.change(p);
        EXPECT_EQ(p.validate().error().message, c.error);
    }
    // Write bits never name a different version; read and execute bits do.
    const std::vector<provisioning::ManifestFile> a{{"tmux", std::string(64, 'a'), 3, 0755 & 0555}};
    const std::vector<provisioning::ManifestFile> b{{"tmux", std::string(64, 'a'), 3, 0555 & 0555}};
    EXPECT_EQ(provisioning::manifest_bytes("Linux", "x86_64", a), provisioning::manifest_bytes("Linux", "x86_64", b));
    EXPECT_EQ(provisioning::manifest_bytes("Linux", "x86_64", a),
              R"({"format":1,"os":"Linux","arch":"x86_64","files":[{"name":"tmux","sha256":")" + std::string(64, 'a') +
                  R"(","bytes":3,"mode":365}]})");
}

TEST(TmuxRemote, ProbeAndProvisionFromTheMachinesOwnTmux) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    const TmuxProbe probe{std::nullopt, "brek-test"};
    auto cap = w.sup->probe_tmux("m", w.revision, probe, in(20s), kNever);
    ASSERT_TRUE(cap) << cap.error().message;
    EXPECT_TRUE(cap->ready) << cap->error.value_or("");
    EXPECT_EQ(cap->server_present, false);
    EXPECT_TRUE(cap->version->starts_with("tmux "));

    // A server on the private socket answers the token.
    ASSERT_EQ(brek::testing::run_quiet({"/usr/bin/env", "TMUX_TMPDIR=" + w.tmux_dir.string(), "/usr/bin/tmux", "-L",
                                        "brek-test", "new-session", "-d", "-s", "t"}),
              0);
    cap = w.sup->probe_tmux("m", w.revision, probe, in(20s), kNever);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->server_present, true);
    EXPECT_EQ(w.sup->probe_tmux("m", "stale", probe, in(5s), kNever).error().message,
              "tmux capability target or configuration mismatch");
    cap = w.sup->probe_tmux("m", w.revision, TmuxProbe{(w.tmp.path() / "none").string(), "brek-test"}, in(20s), kNever);
    EXPECT_EQ(cap->error, "tmux not installed or not executable");

    // On Linux the bundle is the machine's own installed tmux.
    const fs::path bundle = w.tmp.path() / "bundle";
    fs::create_directories(bundle);
    fs::copy_file("/usr/bin/tmux", bundle / "tmux");
    const std::string root = (w.remote_home / "managed").string();
    TmuxProvision p{{{(bundle / "tmux").string(), "tmux"}}, "Linux", machine_arch(), root, "brek-test"};
    auto first = w.sup->provision_tmux("m", "node-1", p, w.revision, in(30s), kNever);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["executable"], root + "/bin/tmux");
    const std::string manifest = (*first)["manifest"];
    EXPECT_EQ(read_text_file(root + "/.owner"), provisioning::owner_string("node-1"));
    EXPECT_EQ(fs::status(root + "/versions/" + manifest).permissions() & fs::perms::all, fs::perms(0500));
    EXPECT_EQ(read_text_file(root + "/bin/tmux"), provisioning::launcher(root + "/versions/" + manifest));
    EXPECT_TRUE(fs::is_empty(root + "/staging"));

    auto again = w.sup->provision_tmux("m", "node-1", p, w.revision, in(30s), kNever);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first);

    auto foreign = w.sup->provision_tmux("m", "node-2", p, w.revision, in(30s), kNever);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().message.starts_with("transfer subprocess exit Some(73)")) << foreign.error().message;

    TmuxProvision wrong = p;
    wrong.arch = machine_arch() == "x86_64" ? "arm64" : "x86_64";
    EXPECT_EQ(w.sup->provision_tmux("m", "node-1", wrong, w.revision, in(30s), kNever).error().message,
              "bundle does not match the verified peer platform");

    // A launcher that is not ours is never replaced.
    const std::string other_root = (w.remote_home / "other").string();
    fs::create_directories(other_root + "/bin");
    ::chmod(other_root.c_str(), 0700);
    std::ofstream(other_root + "/.owner") << provisioning::owner_string("node-1");
    std::ofstream(other_root + "/bin/tmux") << "#!/bin/sh\n# someone else\n";
    p.install_root = other_root;
    auto refused = w.sup->provision_tmux("m", "node-1", p, w.revision, in(30s), kNever);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("working launcher unchanged; staging path "), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(read_text_file(other_root + "/bin/tmux"), "#!/bin/sh\n# someone else\n");
}

TEST(TmuxTap, ClaimsAPaneAndLeavesAForeignPipeAlone) {
    brek::testing::TempDir tmp;
    const std::string env = "TMUX_TMPDIR=" + tmp.path().string();
    auto tmux = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/env", env, "/usr/bin/tmux", "-L", "brek-tap"};
        argv.insert(argv.end(), args.begin(), args.end());
        return brek::testing::run_quiet(argv);
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "sh"}), 0);
    ASSERT_EQ(tmux({"pipe-pane", "-t", "t", "cat > /dev/null"}), 0);
    const std::string script = tmux_tap::script("/usr/bin/tmux", "t", false, "brek-tap");
    process::Command cmd("/bin/sh");
    cmd.add_args({"-c", script});
    cmd.env("TMUX_TMPDIR", tmp.path().string());
    auto out = process::run(cmd, "", in(10s), 4096);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code(), 2);  // a foreign logger's pipe is left alone
    tmux({"kill-server"});
}
