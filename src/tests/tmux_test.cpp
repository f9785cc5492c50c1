#include "tmux/machine.h"
#include "tmux/panes.h"
#include "tmux/paste.h"
#include "tmux/remote_files.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux/ssh.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <set>

using namespace brek;
using namespace brek::tmux;

TEST(TmuxMachine, MachineArgumentsConvert) {
    RemoteMachine r;
    r.host = "mac2";
    r.user = "me";
    EXPECT_TRUE(to_machine(std::optional<RemoteMachine>()).is_local());
    auto m = to_machine(std::optional<RemoteMachine>(r));
    ASSERT_FALSE(m.is_local());
    EXPECT_EQ(*m.remote(), r);
    EXPECT_EQ(Machine::from_opt(r), Machine(r));
    EXPECT_EQ(r.cache_key(), "me@mac2");
    r.machine_id = "studio";
    EXPECT_EQ(r.cache_key(), "studio");
}

TEST(TmuxMachine, CaptureAndCheckedOutput) {
    auto sh = [](std::string s) { return process::Command("/bin/sh").add_args({"-c", s}); };
    auto failed = capture(sh("echo out; echo '  why  ' >&2; exit 1"), "", process::Deadline::after(std::chrono::seconds(5)));
    ASSERT_TRUE(failed);  // a non-zero exit is not an error of capture
    EXPECT_EQ(failed->exit_code(), 1);
    auto checked = checked_output(*failed, "tmux");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "tmux failed (exit status: 1): why");

    auto big = capture(sh("head -c 17000000 /dev/zero"), "", process::Deadline::after(std::chrono::seconds(10)));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "operation output limit exceeded");
    auto slow = capture(sh("sleep 5"), "", process::Deadline::after(std::chrono::milliseconds(100)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "operation deadline exceeded; remote execution may be uncertain");
    auto fed = capture(process::Command("/bin/cat"), "fed\xff", process::Deadline::after(std::chrono::seconds(5)));
    ASSERT_TRUE(fed);
    EXPECT_EQ(checked_output(*fed, "x").value(), "fed\xEF\xBF\xBD");
}

TEST(TmuxMachine, ShellEscape) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/usr/local/bin/tmux-3.3_a:x", "/usr/local/bin/tmux-3.3_a:x"},
        {"héllo", "héllo"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"a;b", "'a;b'"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(shell_escape(in), want) << in;
}

TEST(TmuxSshArgs, FixedOptionsPortAndKey) {
    ::setenv("HOME", "/home/u", 1);
    RemoteMachine m;
    m.host = "h";
    m.user = "u";
    const std::vector<std::string> base = {
        "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=/home/u/.brek/known_hosts",
        "-o", "ConnectTimeout=5",          "-o", "BatchMode=yes",
        "-o", "ClearAllForwardings=yes",   "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=3",     "-o", "ControlMaster=no",
        "-o", "ControlPath=none"};
    EXPECT_EQ(ssh_base_args(m), base);
    for (const auto& w : ssh_base_args(m)) EXPECT_NE(w, "StrictHostKeyChecking=no");
    m.port = 2222;
    m.identity_file = "/k";
    auto with = base;
    with.insert(with.end(), {"-p", "2222", "-i", "/k"});
    EXPECT_EQ(ssh_base_args(m), with);
    EXPECT_EQ(control_socket_path("mini"), "/home/u/.brek/ssh-sockets/mini." + std::to_string(::getpid()));

    // scp: "-P" for the port, never "-p"; the source's pattern characters name one file.
    auto scp = scp_args(m, "10.0.0.2", "/r/a b*.txt", "x:y", true);
    EXPECT_EQ(std::count(scp.begin(), scp.end(), "-p"), 0);
    auto P = std::find(scp.begin(), scp.end(), "-P");
    ASSERT_NE(P, scp.end());
    EXPECT_EQ(*(P + 1), "2222");
    EXPECT_EQ(scp[scp.size() - 2], "u@10.0.0.2:/r/a b\\*.txt");
    EXPECT_EQ(scp.back(), "./x:y");  // a local name with a colon stays local
}

TEST(TmuxRunnerRules, ReadOnlyWrapperAndRemoteLine) {
    EXPECT_TRUE(is_read_only({"list-sessions", "-F", "#{session_name}"}));
    EXPECT_TRUE(is_read_only({"capture-pane", "-p"}));
    EXPECT_FALSE(is_read_only({"send-keys", "-t", "x", "Enter"}));
    EXPECT_FALSE(is_read_only({"display-message", ";", "kill-server"}));
    EXPECT_FALSE(is_read_only({}));
    EXPECT_EQ(kRemoteWrapper.size(), 167u);
    EXPECT_EQ(remote_tmux_command({"setenv", "-t", "=a:", "K", "it's two"}),
              "ulimit -S -n 4096 2>/dev/null; PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH "
              "LC_CTYPE=UTF-8 tmux -u -L brek setenv -t '=a:' K 'it'\\''s two'");
    auto argv = routed_argv({"ls"}, Machine(RemoteMachine{}));
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", std::string(kRemoteWrapper), "brek-tmux", "ls"}));
}

TEST(TmuxRunnerRules, TmuxPathAndOpenFileLimit) {
    std::set<std::string> exec = {"/Apps/B.app/Contents/Resources/tmux/tmux", "/usr/local/bin/tmux"};
    auto is = [&](const std::string& p) { return exec.contains(p); };
    EXPECT_EQ(resolve_tmux_path("/Apps/B.app/Contents/MacOS/B", is), "/Apps/B.app/Contents/Resources/tmux/tmux");
    exec.erase("/Apps/B.app/Contents/Resources/tmux/tmux");
    exec.insert("/Contents/Resources/tmux/tmux");  // a Contents folder higher up is never tried
    EXPECT_EQ(resolve_tmux_path("/Contents/Apps/B.app/Contents/MacOS/B", is), "/usr/local/bin/tmux");
    EXPECT_EQ(resolve_tmux_path(std::nullopt, [](const std::string&) { return false; }), "tmux");
    EXPECT_EQ(nofile_target(256, RLIM_INFINITY), 4096u);
    EXPECT_EQ(nofile_target(256, 1024), 1024u);
    EXPECT_EQ(nofile_target(10240, RLIM_INFINITY), std::nullopt);
}

TEST(TmuxTargets, ExactAndCheckedTargets) {
    EXPECT_EQ(exact_target("build-7"), "=build-7:");
    EXPECT_EQ(exact_target(""), "=:");
    for (const char* t : {"%3", "$1", "@2", "=x:"}) EXPECT_EQ(exact_target(t), t);
    EXPECT_EQ(checked_target("build-7").value(), "=build-7:");
    EXPECT_EQ(checked_target("%3").value(), "%3");
    for (const char* bad : {"", "a b", "a:1.2", "%3;x", "$", "=a b:", "x\n"}) EXPECT_FALSE(checked_target(bad)) << bad;
}

TEST(TmuxPaneParsing, BindingIdsPidAndListings) {
    EXPECT_EQ(parse_pane_binding("$1|+17|%2|@3\n").value(), (PaneBinding{"$1", 17, "%2", "@3"}));
    EXPECT_EQ(parse_pane_binding("$1|17|%2").error().message, "invalid tmux binding response");
    EXPECT_EQ(parse_pane_binding("$1|x|%2|@3").error().message, "invalid tmux binding generation");
    EXPECT_EQ(parse_pane_binding("$1|0|%2|@3").error().message, "invalid tmux binding identity");
    EXPECT_FALSE((PaneBinding{"$" + std::string(21, '1'), 1, "%2", "@3"}).valid());
    EXPECT_TRUE((PaneBinding{"$" + std::string(20, '1'), 1, "%2", "@3"}).valid());
    EXPECT_FALSE((PaneBinding{"$", 1, "%2", "@3"}).valid());

    EXPECT_EQ(parse_pane_ids("%4\n").value(), std::make_pair(std::string("%4"), std::string()));
    EXPECT_EQ(parse_pane_ids("  ").error().message, "empty pane_id response: \"\"");
    EXPECT_EQ(parse_pane_pid("+12").value(), 12u);
    EXPECT_EQ(parse_pane_pid("").error().message, "bad pane pid: cannot parse integer from empty string");
    EXPECT_EQ(parse_pane_pid("1x").error().message, "bad pane pid: invalid digit found in string");
    EXPECT_EQ(parse_pane_pid("99999999999").error().message, "bad pane pid: number too large to fit in target type");

    auto rows = parse_all_panes("a|%1|@1|1\r\nbad|line\nb|%2|@2|0|extra\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].active);
    EXPECT_FALSE(rows[1].active);
    auto act = parse_pane_activity("a|1.5|10|1\nb|2|x|1\nc|3|11|0\nd|4|-12|1\n");
    ASSERT_EQ(act.size(), 2u);
    EXPECT_EQ(act[0].session_name, "a");
    EXPECT_EQ(act[0].activity, 1.5);
    EXPECT_EQ(act[1].pid, -12);
}

TEST(TmuxPaneParsing, ClassifyWhatRunsInAPane) {
    const std::vector<std::pair<std::string, PaneProcess>> cases = {
        {"-zsh", PaneProcess::Shell},   {"2.0.14", PaneProcess::Agent}, {"2.0", PaneProcess::Agent},
        {"2", PaneProcess::Other},      {"claude", PaneProcess::Agent}, {"Claude-Code", PaneProcess::Agent},
        {"codex", PaneProcess::Agent},  {"codex-cli", PaneProcess::Agent}, {"node", PaneProcess::Agent},
        {"top", PaneProcess::Other},    {"   ", PaneProcess::Unknown}, {"---", PaneProcess::Unknown},
    };
    for (const auto& [cmd, want] : cases) EXPECT_EQ(classify_pane_process(cmd), want) << cmd;
    EXPECT_TRUE(is_claude_pane("claude"));
    EXPECT_TRUE(is_claude_pane("2.1.3"));
    EXPECT_FALSE(is_claude_pane("codex"));
    EXPECT_FALSE(is_claude_pane(""));
    EXPECT_TRUE(agent_absent(std::string("claude"), PaneProcess::Other));
    EXPECT_FALSE(agent_absent(std::nullopt, PaneProcess::Other));
    EXPECT_TRUE(agent_absent(std::nullopt, PaneProcess::Shell));
    EXPECT_FALSE(agent_absent(std::string("claude"), PaneProcess::Unknown));
}

TEST(TmuxSessionParsing, ListingAndIdentity) {
    auto s = parse_sessions("main|:|2|:|1700000000|:|1|:|120|:|40|:|zsh|:|/home/u\n\n"
                            "odd|:|x|:|-|:|2|:|+|:|big\n"
                            "short|:|1|:|2|:|3\n");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (TmuxSession{"main", 2, 1700000000, true, 120, 40, "zsh", "/home/u"}));
    EXPECT_EQ(s[1], (TmuxSession{"odd", 1, 0, false, 80, 24, "", ""}));
    EXPECT_EQ(parse_session_identity("$3|1700000000").value(), std::make_pair(std::string("$3"), int64_t{1700000000}));
    EXPECT_EQ(parse_session_identity("$3|0").error().message, "invalid tmux session identity");
    EXPECT_EQ(parse_session_identity("$3").error().message, "invalid tmux identity response");
    EXPECT_EQ(parse_session_identity("$3|x").error().message, "invalid tmux generation");
    EXPECT_EQ(parse_remote_size("  1234\n", "/f").value(), 1234u);
    EXPECT_EQ(parse_remote_size("", "/f").error().message,
              "invalid size for remote file '/f': cannot parse integer from empty string (\"\")");
}

TEST(TmuxTyping, ChunksAreSanitisedAndSplitAtBlanks) {
    EXPECT_EQ(typed_chunks("/help", 400), std::vector<std::string>{" /help"});
    for (const char* lead : {"!ls", "#x", "&y"}) EXPECT_EQ(typed_chunks(lead, 400)[0], std::string(" ") + lead);
    EXPECT_EQ(typed_chunks("a\r\nb\tc\ad\re", 400), std::vector<std::string>{"a\nb cde"});
    EXPECT_TRUE(typed_chunks("", 400).empty());
    EXPECT_TRUE(typed_chunks("\a\x01", 400).empty());

    auto sizes = [](const std::vector<std::string>& v) {
        std::vector<size_t> out;
        for (const auto& c : v) out.push_back(c.size());
        return out;
    };
    EXPECT_EQ(sizes(typed_chunks(std::string(1000, 'x'), 400)), (std::vector<size_t>{400, 400, 200}));
    std::string late(450, 'x');
    late[250] = ' ';
    EXPECT_EQ(sizes(typed_chunks(late, 400)), (std::vector<size_t>{251, 199}));
    std::string early(450, 'x');
    early[150] = ' ';
    EXPECT_EQ(sizes(typed_chunks(early, 400)), (std::vector<size_t>{400, 50}));

    // Multi-byte characters count as one and are never cut.
    std::string wide;
    for (int i = 0; i < 500; ++i) wide += "é";
    auto chunks = typed_chunks(wide, 400);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 800u);
    EXPECT_EQ(chunks[1].size(), 200u);
}

TEST(TmuxBuffers, NamesNeverRepeat) {
    const auto pid = std::to_string(::getpid());
    auto a = next_delivery_buffer();
    auto b = next_delivery_buffer();
    EXPECT_TRUE(a.starts_with("brek-delivery-" + pid + "-"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(next_message_buffer().starts_with("brek-msg-" + pid + "-"));
}
