#include "tests/support/tmux_world.h"
#include "tmux/capture.h"
#include "tmux/panes.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

using namespace brek;
using brek::test::TmuxWorld;
using tmux::Machine;

namespace {
process::Deadline ten() { return process::Deadline::after(std::chrono::seconds(10)); }
}  // namespace

TEST(TmuxRunner, RunsOnThePrivateSocketAndLinksTheDefaultPlace) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("alpha", w.root.string(), Machine::local()));
    // The server listens at the private socket inside HOME, in a 0700 folder.
    EXPECT_TRUE(tmux_socket::answers(tmux_socket::canonical()));
    struct stat st {};
    ASSERT_EQ(::stat(tmux_socket::socket_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The next command repairs the link so "tmux -L brek" reaches the same server.
    ASSERT_TRUE(tmux::session_exists("alpha", Machine::local()));
    EXPECT_TRUE(tmux_socket::points_to(tmux_socket::legacy(), tmux_socket::canonical()));

    auto listed = tmux::list_sessions(Machine::local());
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "alpha");
    EXPECT_EQ((*listed)[0].windows, 1u);
    EXPECT_GT((*listed)[0].created, 0u);
    EXPECT_EQ((*listed)[0].current_path, std::filesystem::canonical(w.root).string());
}

TEST(TmuxRunner, NoServerIsAnEmptyListingNotAnError) {
    TmuxWorld w;
    auto listed = tmux::list_sessions(Machine::local());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->empty());
    auto activity = tmux::list_pane_activity(Machine::local());
    ASSERT_TRUE(activity) << activity.error().message;
    EXPECT_TRUE(activity->empty());
    EXPECT_FALSE(tmux::session_exists("alpha", Machine::local()));
    // Other commands report the dead server plainly.
    auto cap = tmux::capture_pane("alpha", std::nullopt, Machine::local());
    ASSERT_FALSE(cap);
    EXPECT_TRUE(cap.error().message.starts_with("tmux capture-pane failed: ")) << cap.error().message;
    // An empty argument list names an empty command, two blanks apart.
    auto empty = tmux::run_on_before({"no-such-command"}, Machine::local(), ten());
    ASSERT_FALSE(empty);
}

TEST(TmuxRunner, AServerThatCannotCreateItsSocketIsAFailure) {
    TmuxWorld w;
    // The private socket folder is blocked by a file: tmux 3.3 still exits 0 here.
    std::filesystem::create_directories(w.home / ".brek");
    std::ofstream(w.home / ".brek" / "tmux") << "not a folder";
    auto made = tmux::create_session("blocked", std::nullopt, Machine::local());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message.starts_with("tmux new-session failed: error c")) << made.error().message;
}

TEST(TmuxRunner, DeadlineKillsAHungCommand) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("slow", std::nullopt, Machine::local()));
    const auto start = std::chrono::steady_clock::now();
    auto out = tmux::run_on_before({"run-shell", "sleep 2"}, Machine::local(),
                                   process::Deadline::after(std::chrono::milliseconds(300)));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("the local tmux server did not answer in time")) << out.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(TmuxSessions, CreateKillExactNamesAndIdentity) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("build", std::nullopt, Machine::local()));
    ASSERT_TRUE(tmux::create_session("build-7", std::nullopt, Machine::local()));

    // A prefix never matches: killing "build" leaves "build-7".
    ASSERT_TRUE(tmux::kill_session("build", Machine::local()));
    EXPECT_FALSE(tmux::session_exists("build", Machine::local()));
    EXPECT_TRUE(tmux::session_exists("build-7", Machine::local()));
    EXPECT_FALSE(tmux::kill_session("build", Machine::local()));

    auto id = tmux::session_identity("build-7", Machine::local());
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(id->first.starts_with("$"));
    EXPECT_GT(id->second, 0);
    EXPECT_EQ(tmux::session_native_id("build-7", Machine::local()), id->first);
    EXPECT_EQ(tmux::session_created_at("build-7", Machine::local()), id->second);
    EXPECT_EQ(tmux::session_native_id("gone", Machine::local()), std::nullopt);

    auto binding = tmux::pane_binding("build-7", Machine::local(), ten());
    ASSERT_TRUE(binding) << binding.error().message;
    EXPECT_TRUE(binding->valid());
    EXPECT_EQ(binding->native_id, id->first);
    auto ids = tmux::pane_ids("build-7", Machine::local());
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->first, binding->pane_id);
    EXPECT_EQ(ids->second, binding->window_id);

    ASSERT_TRUE(tmux::set_binding_environment(-42, *binding, std::nullopt, ten()));
    auto env = tmux::run_on_before({"show-environment", "-t", id->first}, Machine::local(), ten());
    ASSERT_TRUE(env);
    EXPECT_NE(env->find("BREK_SESSION_ID=-42\n"), std::string::npos);
    EXPECT_NE(env->find("BREK_PANE_ID=" + binding->pane_id + "\n"), std::string::npos);
}

TEST(TmuxSessions, ForbiddenNamesNeverReachTmux) {
    TmuxWorld w;
    const std::string long_name(65, 'a');
    for (std::string bad : {std::string("two words"), std::string("a:b"), std::string("x;kill-server"), long_name,
                            std::string(""), std::string("a/b")}) {
        auto made = tmux::create_session(bad, std::nullopt, Machine::local());
        ASSERT_FALSE(made) << bad;
        EXPECT_TRUE(made.error().message.starts_with("invalid tmux session name \"")) << made.error().message;
        EXPECT_TRUE(made.error().message.ends_with("\" (allowed: A-Z a-z 0-9 . _ -)"));
        auto bound = tmux::pane_binding(bad, Machine::local(), ten());
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().message, "invalid tmux session name");
        EXPECT_FALSE(tmux::capture_pane(bad, 10, Machine::local()));
    }
    // Nothing ran: no server was ever started.
    EXPECT_FALSE(tmux_socket::answers(tmux_socket::canonical()));
    EXPECT_TRUE(tmux::create_session(std::string(64, 'a'), std::nullopt, Machine::local()));
}

TEST(TmuxPanes, QueriesOptionsAndListings) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("pane-q", std::nullopt, Machine::local()));
    auto cmd = tmux::pane_command("pane-q", Machine::local());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(tmux::classify_pane_process(*cmd), tmux::PaneProcess::Shell) << *cmd;
    auto pid = tmux::pane_pid("pane-q");
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_GT(*pid, 1u);
    auto geo = tmux::pane_geometry("pane-q", Machine::local());
    ASSERT_TRUE(geo);
    EXPECT_EQ(*geo, "80x24 attached=0");

    EXPECT_EQ(tmux::pane_option("pane-q", "@brek_user_device", Machine::local()).value_or("?"), "");
    ASSERT_TRUE(tmux::set_pane_option("pane-q", "@brek_user_device", "phone one", Machine::local()));
    EXPECT_EQ(tmux::pane_option("pane-q", "@brek_user_device", Machine::local()).value_or("?"), "phone one");

    auto panes = tmux::list_all_panes(Machine::local());
    ASSERT_TRUE(panes);
    ASSERT_EQ(panes->size(), 1u);
    EXPECT_EQ((*panes)[0].session_name, "pane-q");
    EXPECT_TRUE((*panes)[0].active);
    auto activity = tmux::list_pane_activity(Machine::local());
    ASSERT_TRUE(activity);
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ((*activity)[0].pid, static_cast<int64_t>(*pid));
    EXPECT_GT((*activity)[0].activity, 0);
}

TEST(TmuxCapture, KeepsTrailingBlankLinesAndEscapes) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("cap", std::nullopt, Machine::local()));
    ASSERT_TRUE(tmux::run_on_before({"send-keys", "-t", "=cap:", "clear; printf '\\033[31mred\\033[0m\\n'", "Enter"},
                                    Machine::local(), ten()));
    std::string plain;
    for (int i = 0; i < 100 && plain.find("red\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        plain = tmux::capture_pane("cap", 0, Machine::local()).value_or("");
    }
    ASSERT_NE(plain.find("red\n"), std::string::npos) << plain;
    // The whole 24-row screen comes back, blank rows and final line feed included.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 24);
    EXPECT_TRUE(plain.ends_with("\n\n"));
    auto colored = tmux::capture_pane_with_escapes("cap", 0, Machine::local());
    ASSERT_TRUE(colored);
    EXPECT_NE(colored->find("\033[31mred"), std::string::npos);
}

TEST(TmuxSessions, AnswersAboutNamesAndTargetsAreTheTruth) {
    TmuxWorld w;
    // tmux would store "a.b" as "a_b": nothing could reach it by the name it was given.
    auto dotted = tmux::create_session("a.b", std::nullopt, Machine::local());
    EXPECT_FALSE(dotted);
    EXPECT_FALSE(tmux::session_exists("a_b", Machine::local()));

    ASSERT_TRUE(tmux::create_session("real", std::nullopt, Machine::local()));
    auto command = tmux::pane_command("real", Machine::local());
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_FALSE(command->empty());
    // display-message exits 0 for a target it cannot find and prints nothing.
    auto missing = tmux::pane_command("nosuch", Machine::local());
    ASSERT_FALSE(missing) << "gave " << *missing;
    EXPECT_NE(missing.error().message.find("no tmux pane"), std::string::npos) << missing.error().message;
    auto identity = tmux::session_identity("nosuch", Machine::local());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message, "no tmux session \"nosuch\"");
    EXPECT_TRUE(tmux::session_identity("real", Machine::local()));
}

TEST(TmuxRunner, AStoppedLocalServerIsNamedAsSuch) {
    TmuxWorld w;
    ASSERT_TRUE(tmux::create_session("frozen", std::nullopt, Machine::local()));
    auto pid = tmux::run_on_before({"display-message", "-p", "#{pid}"}, Machine::local(), ten());
    ASSERT_TRUE(pid);
    const pid_t server = std::stoi(*pid);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    auto out = tmux::run_on_before({"has-session", "-t", "=frozen"}, Machine::local(),
                                   process::Deadline::after(std::chrono::milliseconds(300)));
    ::kill(server, SIGCONT);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "the local tmux server did not answer in time (tmux has-session): it may be stopped or busy, and the "
              "command may or may not have run");
}
