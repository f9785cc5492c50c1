#include "local_context.h"
#include "supervisor/supervisor.h"

#include "remote_world.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
using brek::local_context::LocalContext;
using brek::testing::in;
using brek::testing::kNever;
using brek::testing::RemoteWorld;
namespace fs = std::filesystem;

TEST(LocalContext, RefusesBadContextsBeforeAnythingRuns) {
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 4097; ++i) many.emplace_back("V" + std::to_string(i), "x");
    EXPECT_EQ(LocalContext::from_parts("/tmp", many).error().message, "local environment exceeds variable limit");
    EXPECT_EQ(LocalContext::from_parts("/tmp", {{"A=B", "x"}}).error().message, "invalid local environment entry");
    EXPECT_EQ(LocalContext::from_parts("/tmp", {{"A", "x"}, {"A", "y"}}).error().message,
              "duplicate local environment key");
    EXPECT_EQ(LocalContext::from_parts("relative", {}).error().message, "local working directory must be absolute");
    EXPECT_EQ(LocalContext::from_parts("", {}).error().message, "invalid local working directory");
    EXPECT_EQ(LocalContext::from_parts("/tmp", {{"BIG", std::string(262144, 'x')}}).error().message,
              "local context exceeds byte limit");

    LocalContext odd;
    odd.cwd_base64 = "L3Rtc";  // not canonical Base64
    EXPECT_EQ(odd.decode().error().message, "invalid local context encoding");

    auto ok = LocalContext::from_parts("/tmp", {{"B", "2"}, {"A", "1"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_json().dump(), R"({"cwd_base64":"L3RtcA==","environment_base64":[["QQ==","MQ=="],["Qg==","Mg=="]]})");
    EXPECT_EQ(ok->debug(), "LocalContext { variables: 2, .. }");
    auto back = LocalContext::from_json(ok->to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->decode()->environment.at("A"), "1");
    auto extra = ok->to_json();
    extra["more"] = 1;
    EXPECT_FALSE(LocalContext::from_json(extra));
}

TEST(Execution, LocalCommandsRunInTheCallersContextOnly) {
    brek::testing::TempDir tmp;
    ::setenv("HOME", tmp.path().c_str(), 1);
    auto sup = Supervisor::open(tmp.path() / "state");
    ASSERT_TRUE(sup);
    MachineConfig here;
    here.id = "here";
    here.local = true;
    auto rev = (*sup)->configure(here);
    ASSERT_TRUE(rev);
    (*sup)->set_guard_executable(fs::path(BREK_TEST_BREKD));

    fs::create_directories(tmp.path() / "work" / "bin");
    const fs::path tool = tmp.path() / "work" / "bin" / "tool";
    std::ofstream(tool) << "#!/bin/sh\nprintf 'tool in %s, CALLER=%s, SERVICE=%s' \"$PWD\" \"$CALLER\" \"$SERVICE_ONLY\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    ::setenv("SERVICE_ONLY", "leaked", 1);
    const std::string work = (tmp.path() / "work").string();
    auto context = LocalContext::from_parts(work, {{"CALLER", "yes"}, {"PATH", work + "/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(context);

    for (const std::string program : {"bin/tool", "tool"}) {
        auto out = (*sup)->execute_local("here", {program}, "", *context, *rev, in(10s), kNever);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->stdout_bytes, "tool in " + work + ", CALLER=yes, SERVICE=") << program;
    }
    EXPECT_EQ((*sup)->execute_local("here", {"tool"}, "", *context, std::string("stale"), in(5s), kNever).error().message,
              "machine configuration changed before dispatch");
    EXPECT_EQ((*sup)->execute_local("here", {}, "", *context, std::nullopt, in(5s), kNever).error().message, "empty command");
    ::unsetenv("SERVICE_ONLY");
}

TEST(Execution, RemoteCommandsGoThroughTheMasterWithQuotedFolders) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    w.sup->set_guard_executable(fs::path(BREK_TEST_BREKD));
    const fs::path odd = w.tmp.path() / "a b";
    fs::create_directories(odd);
    std::ofstream(odd / "it's here") << "x";

    auto listed = w.sup->execute_with_context("m", {"ls"}, "", odd.string(), w.revision, in(20s), kNever);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->stdout_bytes, "it's here\n");

    auto echoed = w.sup->execute("m", {"cat"}, "from stdin", in(20s), kNever);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->stdout_bytes, "from stdin");

    auto failing = w.sup->execute("m", {"sh", "-c", "exit 3"}, "", in(20s), kNever);
    ASSERT_TRUE(failing);  // an unsuccessful command is the caller's to judge
    EXPECT_EQ(failing->exit_code(), 3);

    EXPECT_EQ(w.sup->execute_local("m", {"true"}, "", *LocalContext::capture(), std::nullopt, in(5s), kNever)
                  .error()
                  .message,
              "local execution context cannot target a remote machine");

    auto m = w.sup->machine("m");
    ASSERT_TRUE(m);
    ConnectionPlan plan = (*m)->master->plan;
    auto big = w.sup->run_on_master(plan, "head -c 70000 /dev/zero", in(20s), kNever);
    EXPECT_EQ(big.error().message, "operation output limit exceeded");
    EXPECT_EQ(w.sup->run_on_master(plan, "echo oops >&2; exit 4", in(20s), kNever).error().message,
              "remote command failed: oops");
    EXPECT_EQ(*w.sup->run_on_master(plan, "printf '%s' \"$HOME\"", in(20s), kNever), w.remote_home.string());

    // Exit 255 is ssh's own failure: the master is no longer trusted.
    auto lost = w.sup->execute("m", {"sh", "-c", "exit 255"}, "", in(20s), kNever);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->exit_code(), 255);
    EXPECT_EQ((*m)->last_failure(), "command failed or timed out; no automatic mutation replay");
    EXPECT_FALSE((*m)->master->verified_age().has_value());
}

TEST(Execution, PeerStatusReportsAMissingDaemonPlainly) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    auto status = w.sup->peer_status("m", in(20s), kNever);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message.starts_with("peer hub: ")) << status.error().message;

    fs::create_directories(w.remote_home / ".brek" / "bin");
    const fs::path fake = w.remote_home / ".brek" / "bin" / "brekd";
    std::ofstream(fake) << "#!/bin/sh\necho 'not json'\n";
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_TRUE(w.sup->peer_status("m", in(20s), kNever).error().message.starts_with("peer hub returned unreadable status: "));
    std::ofstream(fake) << "#!/bin/sh\necho '{\"ok\":true}'\n";
    auto good = w.sup->peer_status("m", in(20s), kNever);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->dump(), R"({"ok":true})");
}
