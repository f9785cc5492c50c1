#include "session_tools/callers.h"
#include "session_tools/close.h"
#include "session_tools/directory.h"
#include "session_tools/machines.h"
#include "session_tools/resume.h"
#include "session_tools/services.h"
#include "session_tools/start.h"
#include "session_tools/verify.h"

#include "base/paths.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tests/support/fake_agents.h"
#include "tests/support/temp_home.h"
#include "tests/support/tmux_world.h"
#include "tmux/capture.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"
#include "tmux_link/bindings.h"
#include "tmux_link/reconcile.h"
#include "tmux_socket/tmux_socket.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>

using namespace brek;
using namespace brek::session_tools;
using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

void write_config(const json& config) {
    auto dir = paths::app_support_dir();
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    std::ofstream(*dir / "config.json") << config.dump();
}

json machines(json list) { return json{{"machines", std::move(list)}}; }

std::string machine_error(const std::string& id) {
    auto m = resolve_machine_id(id);
    return m ? std::string("(resolved)") : m.error().message;
}

// ---- Machines -------------------------------------------------------------

class SessionToolsMachines : public ::testing::Test {
protected:
    test::TmuxWorld m_world;
};

TEST_F(SessionToolsMachines, ResolvesConfiguredMachinesAndRefusesWithTheConfigsOwnWords) {
    // Before any configuration exists, this computer's names still resolve; another name cannot.
    EXPECT_TRUE(resolve_machine_id(" local ")->is_local());
    EXPECT_EQ(machine_error("mini"), "failed to read config.json: No such file or directory");

    auto dir = paths::app_support_dir();
    fs::create_directories(*dir);
    std::ofstream(*dir / "config.json") << "{not json";
    EXPECT_TRUE(machine_error("mini").starts_with("failed to parse config.json: ")) << machine_error("mini");

    write_config(json{{"theme", "dark"}});
    EXPECT_EQ(machine_error("mini"), "no machines in config");

    write_config(machines(json::array({
        {{"id", "mini"}, {"host", "mini.lan"}, {"user", "ann"}, {"port", 2222}, {"identityFile", "~/.ssh/id_ed25519"},
         {"label", "  Mac mini  "}, {"alternateHosts", {"10.0.0.5"}}},
        {{"id", "studio"}, {"host", "studio.lan"}, {"user", "ann"}, {"port", -1}, {"identityFile", "~user/key"}},
        {{"id", "air"}, {"host", "air.lan"}, {"user", "ann"}, {"port", 22.5}, {"identityFile", "/abs/key"}},
        {{"id", "self"}, {"type", "local"}, {"host", "me.lan"}},
        {{"id", "nohost"}, {"user", "ann"}},
        {{"id", "nouser"}, {"host", "x.lan"}},
    })));

    const struct {
        const char* id;
        const char* expect;  // error text, or "" for a resolution
    } refusals[] = {
        {" mini ", "unknown machine_id: ' mini '"},
        {"nohost", "machine 'nohost' has no host"},
        {"nouser", "machine 'nouser' has no user"},
    };
    for (const auto& c : refusals) EXPECT_EQ(machine_error(c.id), c.expect) << c.id;

    for (const char* local : {"local", "host", "", "  ", "self"}) {
        auto m = resolve_machine_id(local);
        ASSERT_TRUE(m) << local;
        EXPECT_TRUE(m->is_local()) << local;
    }

    auto mini = resolve_machine_id("mini");
    ASSERT_TRUE(mini);
    ASSERT_TRUE(mini->remote());
    EXPECT_EQ(mini->remote()->host, "mini.lan");
    EXPECT_EQ(mini->remote()->port, 2222);
    EXPECT_EQ(mini->remote()->identity_file, (m_world.home / ".ssh/id_ed25519").string());
    EXPECT_EQ(mini->remote()->route_hosts, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(mini->remote()->machine_id, "mini");

    auto studio = resolve_machine_id("studio");
    ASSERT_TRUE(studio && studio->remote());
    EXPECT_EQ(studio->remote()->port, std::nullopt);
    EXPECT_EQ(studio->remote()->identity_file, "~user/key");
    auto air = resolve_machine_id("air");
    ASSERT_TRUE(air && air->remote());
    EXPECT_EQ(air->remote()->port, std::nullopt);
    EXPECT_EQ(air->remote()->identity_file, "/abs/key");

    // A machine_id that is not text means this computer.
    EXPECT_TRUE(resolve_machine(json{{"machine_id", 7}})->is_local());

    EXPECT_EQ(fleet_label("mini"), "Mac mini");
    EXPECT_EQ(fleet_label("studio"), "studio");
    EXPECT_EQ(fleet_label("gone"), "gone");
}

TEST_F(SessionToolsMachines, DelegateMachinePrefersArgumentThenRelayOriginThenCallersRow) {
    auto far = session_log::insert_tmux_session("eng", "mini", "billing", "/work/billing");
    ASSERT_TRUE(far);
    EXPECT_EQ(delegate_machine(json{{"machine_id", " host "}}, Caller::session(*far)), "local");
    EXPECT_EQ(delegate_machine(json{{"machine_id", ""}}, Caller::peer("studio")), "studio");
    EXPECT_EQ(delegate_machine(json::object(), Caller::session(*far)), "mini");
    EXPECT_EQ(delegate_machine(json::object(), Caller::app()), "local");
    // A claimed origin in the arguments is not the proven relay origin.
    EXPECT_EQ(delegate_machine(json{{"origin_machine", "studio"}}, Caller::app()), "local");
}

TEST(SessionToolsTime, UnixMinuteIsUtcCivilTimeBeforeAndAfter1970) {
    const std::pair<double, const char*> cases[] = {
        {0, "1970-01-01 00:00"}, {951782400, "2000-02-29 00:00"}, {-60, "1969-12-31 23:59"},
        {59.9, "1970-01-01 00:00"}, {-0.5, "1970-01-01 00:00"}, {4102444799, "2099-12-31 23:59"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(format_unix_minute(t), text) << t;
}

// This computer is "box", and its reading gives this level.
void machine_named_box_at(const std::string& level, bool ok) {
    set_fleet_services({.self_name = [] { return std::string("box"); },
                        .local_level =
                            [level, ok](std::string_view name) {
                                return std::optional(std::pair{std::string(name) + " is at " + level + ".", ok});
                            },
                        .sidebar_groups = {}});
}

TEST_F(SessionToolsMachines, MachineNoteSpeaksForRelayedCallsAndUnreportedMachines) {
    machine_named_box_at("ok: fine", true);
    EXPECT_EQ(with_machine_note("{}", Caller::app(), "local"), "{}");
    EXPECT_EQ(with_machine_note("{}", Caller::peer("studio"), "far"), "{}\nbox is at ok: fine.");
    EXPECT_EQ(with_machine_note("{}", Caller::app(), "far"),
              "{}\nfar is at unknown: its memory, swap and disk levels have not been reported to this Brek.");
    EXPECT_EQ(with_machine_note("{}\nfar is at warn: low disk.", Caller::app(), "far"), "{}\nfar is at warn: low disk.");
    EXPECT_EQ(fleet_sidebar(), (json{{"self", "box"}, {"groups", json::array()}, {"unreadable", nullptr}}));
    detail::reset_fleet_services();
}

TEST_F(SessionToolsMachines, MachineStatusAnswersHereOrForTheFleetWithItsSilentPeers) {
    machine_named_box_at("warn: low disk", false);
    DirectoryServices d;
    d.ask_peers = [](const std::string& tool, const json& asked) {
        EXPECT_EQ(tool, "machine_status");
        EXPECT_EQ(asked["scope"], "here");  // never their fleet: the question must not go round
        std::vector<std::pair<std::string, Result<json>>> out;
        out.emplace_back("studio", json{{"machine", "studio"}});
        out.emplace_back("air", Result<json>(fail("timed out")));
        return out;
    };
    d.silent_peers = [](const std::vector<std::string>& answered) {
        EXPECT_EQ(answered, (std::vector<std::string>{"studio", "air"}));
        return std::vector<std::string>{"mini"};
    };
    d.merge_machine_status = [](json own, const std::vector<std::pair<std::string, Result<json>>>& answers,
                                const std::vector<std::string>& without_brek) {
        own["merged"] = json{{"answers", answers.size()}, {"without_brek", without_brek}};
        return own;
    };
    set_directory_services(d);
    const json here{{"level_line", "box is at warn: low disk."}, {"machine", "box"}, {"ok", false}};
    EXPECT_EQ(json::parse(*tool_machine_status({{"scope", "here"}})), here);
    // "Here" is not "here": this computer's status with the fleet's merged in.
    json fleet = here;
    fleet["merged"] = json{{"answers", 2}, {"without_brek", {"mini"}}};
    EXPECT_EQ(json::parse(*tool_machine_status({{"scope", "Here"}})), fleet);
    // Without a fleet there are no other machines.
    detail::reset_directory_services();
    json alone = here;
    alone["other_machines"] = json::array();
    EXPECT_EQ(json::parse(*tool_machine_status(json::object())), alone);
}

// ---- Pane predicates ----------------------------------------------------------

TEST(SessionToolsPanes, LaunchFailuresAreRecognisedInRuleOrder) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Configuration Error: invalid JSON in ~/.claude.json", "invalid ~/.claude.json — agent config is corrupt"},
        {"configuration error, nothing else; claude", std::nullopt},
        {"zsh: command not found: claude", "agent binary not found on PATH"},
        {"bash: codex: command not found", "agent binary not found on PATH"},
        {"bash: vim: command not found", std::nullopt},
        {"Error: Cannot find module 'x'", "agent node install is broken"},
        {"node: bad option: --foo", "agent node install is broken"},
        {"bash: /opt/codex: Permission denied", "agent binary not executable"},
        {"cat: secret: Permission denied", std::nullopt},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(looks_like_startup_error(text), reason) << text;
}

TEST(SessionToolsPanes, IdleShellAndBareShellDifferOnLoginAndDashes) {
    const struct {
        const char* command;
        bool idle, bare;
    } cases[] = {
        {"-zsh", true, true},  {"--zsh", true, false}, {" bash ", true, true}, {"login", false, true},
        {"", true, true},      {"FISH", true, true},   {"node", false, false}, {"claude", false, false},
        {"-", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pane_is_idle_shell(c.command), c.idle) << c.command;
        EXPECT_EQ(is_bare_shell(c.command), c.bare) << c.command;
    }
}

// ---- Worlds with tmux -------------------------------------------------------------

constexpr VerifyPacing kQuick{std::chrono::milliseconds(150), 14};

class SessionToolsWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_log::shared_rw());
        // The agents are found where installers put them, and the panes' login
        // shells put that folder on PATH, as a user's profile does.
        test::install_fake_agents(m_world.home);
        fs::create_directories(m_world.home / "work" / "billing");
        ::setenv("SHELL", "/bin/bash", 1);
        set_classifier_path_for_tests(std::optional<std::string>((m_world.root / "no-helper").string()));
    }
    void TearDown() override {
        set_classifier_path_for_tests(std::nullopt);
        detail::reset_services();
    }

    std::string screen(const std::string& name) {
        return tmux::capture_pane(name, 60, tmux::Machine::local()).value_or("");
    }
    template <class F>
    static bool eventually(F f, int tenths = 100) {
        for (int i = 0; i < tenths; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return f();
    }
    void pane(const std::string& name, const std::string& script) {
        std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", "200", "-y", "30"};
        if (!script.empty()) args.push_back(script);
        auto r = tmux::run(args);
        ASSERT_TRUE(r) << r.error().message;
    }
    std::string folder() const { return (m_world.home / "work" / "billing").string(); }
    std::string env_of(const std::string& session, const std::string& var) {
        auto out = tmux::run({"show-environment", "-t", "=" + session, var});
        return out ? text::trim(*out) : std::string();
    }

    test::TmuxWorld m_world;
};

TEST_F(SessionToolsWorld, VerificationJudgesWhatThePaneShows) {
    // 139 characters is not enough output, for the whole time.
    pane("short", "printf '%0139d' 0; sleep 60");
    auto short_result = verify_agent_session_started("short", tmux::Machine::local(), {std::chrono::milliseconds(100), 4});
    ASSERT_FALSE(short_result);
    EXPECT_TRUE(short_result.error().message.starts_with(
        "session 'short' did not produce enough pane output within 45s (needed >= 140 chars). Last capture: 000"))
        << short_result.error().message;

    pane("crash", "printf 'bash: claude: command not found\\n%0140d' 0; sleep 60");
    auto crash = verify_agent_session_started("crash", tmux::Machine::local(), kQuick);
    ASSERT_FALSE(crash);
    EXPECT_TRUE(crash.error().message.starts_with(
        "agent for session 'crash' crashed on launch (agent binary not found on PATH). Last capture: "));

    // A prompt mark after the time ran out is taken as a ready agent.
    pane("prompt", "printf '\\342\\235\\257 '; sleep 60");
    auto prompt = verify_agent_session_started("prompt", tmux::Machine::local(), {std::chrono::milliseconds(100), 3});
    ASSERT_TRUE(prompt) << prompt.error().message;
    EXPECT_EQ(prompt->verdict, "heuristic_ready");

    // The classifier's verdict is used only when it begins with one of its two words.
    const fs::path helper = m_world.root / "apple-llm";
    pane("agent", "printf '%0200d' 0; sleep 60");
    for (const auto& [answer, verdict] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"active: editing files", "active: editing files"}, {"not_running", std::nullopt}}) {
        std::ofstream(helper) << "#!/bin/sh\ncat >/dev/null\necho '" << answer << "'\n";
        fs::permissions(helper, fs::perms::owner_all);
        set_classifier_path_for_tests(helper.string());
        auto v = verify_agent_session_started("agent", tmux::Machine::local(), kQuick);
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(v->verdict, verdict) << answer;
        EXPECT_EQ(v->captured_chars, 200u);
    }
}

TEST_F(SessionToolsWorld, StartRunsTheAgentRegisteredWithItsIdentityAndTask) {
    const std::string task = "Fix 'quotes', $(touch /tmp/never-run-" + std::to_string(::getpid()) +
                             ") and `ticks`\nsecond line \"done\"";
    json args{{"session", "eng1"}, {"cwd", "~/work/billing"}, {"task", task}, {"machine_id", " host "}};
    std::vector<std::string> told;
    Services s;
    s.on_agent_started = [&](int64_t, std::optional<int64_t>, bool, const std::string&, const std::string& t) {
        told.push_back(t);
    };
    set_services(s);
    auto answer = tool_start_agent_session(args, Caller::app(), kQuick);
    ASSERT_TRUE(answer) << answer.error().message;
    auto j = json::parse(answer->substr(0, answer->find('\n')));
    EXPECT_EQ(j["session"], "eng1");
    EXPECT_EQ(j["agent"], "claude");
    EXPECT_TRUE(j["apple_verification"].is_null());
    EXPECT_GE(j["captured_chars"].get<uint64_t>(), 140u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0] == task) << "the Manager is told the task as given";

    auto row = session_log::find_session_by_name_and_machine("eng1", "local");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->agent_kind, "claude");
    EXPECT_EQ((*row)->project_name, "billing");
    EXPECT_EQ((*row)->project_path, folder());
    EXPECT_EQ(env_of("eng1", "BREK_SESSION_ID"), "BREK_SESSION_ID=" + std::to_string((*row)->id));
    EXPECT_EQ(env_of("eng1", "BREK_MACHINE_ID"), "BREK_MACHINE_ID=local");
    EXPECT_TRUE(env_of("eng1", "BREK_PANE_ID").starts_with("BREK_PANE_ID=%"));

    // The task reached the agent as it was written: the shell only read the file.
    std::ifstream task_file(folder() + "/.brek-task-eng1.md");
    std::string stored((std::istreambuf_iterator<char>(task_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, task);
    EXPECT_FALSE(fs::exists("/tmp/never-run-" + std::to_string(::getpid())));
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : fs::recursive_directory_iterator(m_world.home / ".claude" / "projects")) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) {
                auto l = json::parse(line, nullptr, false);
                if (l.is_object() && l.value("type", "") == "user" && l["message"]["content"] == task) return true;
            }
        }
        return false;
    }));

    // A task of 100 KB travels the same way: the command line stays short.
    const std::string big(100 * 1024, 'x');
    auto large = tool_start_agent_session({{"session", "eng1big"}, {"cwd", folder()}, {"task", big}}, Caller::app(), kQuick);
    ASSERT_TRUE(large) << large.error().message;
    EXPECT_EQ(fs::file_size(folder() + "/.brek-task-eng1big.md"), big.size());

    // The same name again: the agent runs there, so nothing is replaced.
    auto again = tool_start_agent_session(args, Caller::app(), kQuick);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Session 'eng1' is already running 'claude'. Use a different session name.");
}

TEST_F(SessionToolsWorld, StartReplacesAnIdleShellAndRefusesBadInputBeforeCreatingAnything) {
    pane("eng2", "");  // the default shell, idle at its prompt
    ASSERT_TRUE(eventually([&] { return pane_is_idle_shell(tmux::pane_command("eng2", tmux::Machine::local()).value_or("x")); }));
    auto started = tool_start_agent_session({{"session", "eng2"}, {"cwd", folder()}, {"agent", "codex"}}, Caller::app(),
                                            kQuick);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(eventually([&] { return tmux::pane_command("eng2", tmux::Machine::local()).value_or("") == "codex"; }));

    std::ofstream(m_world.home / "a-file") << "x";
    write_config(machines(json::array({{{"id", "mini"}, {"host", "127.0.0.1"}, {"user", "nobody"}}})));
    const struct {
        json args;
        std::string error;
    } refusals[] = {
        {{{"cwd", folder()}}, "missing 'session'"},
        {{{"session", "x"}}, "missing 'cwd'"},
        {{{"session", "x"}, {"cwd", 7}}, "missing 'cwd'"},
        {{{"session", "a b"}, {"cwd", folder()}}, "invalid tmux session name \"a b\" (allowed: A-Z a-z 0-9 . _ -)"},
        {{{"session", "a/b"}, {"cwd", folder()}}, "invalid tmux session name \"a/b\" (allowed: A-Z a-z 0-9 . _ -)"},
        {{{"session", "a;b"}, {"cwd", folder()}}, "invalid tmux session name \"a;b\" (allowed: A-Z a-z 0-9 . _ -)"},
        {{{"session", "x"}, {"cwd", "~x"}}, "cwd '~x' is not a folder on local"},
        {{{"session", "x"}, {"cwd", (m_world.home / "a-file").string()}},
         "cwd '" + (m_world.home / "a-file").string() + "' is not a folder on local"},
        {{{"session", "x"}, {"cwd", folder()}, {"agent", "openai"}, {"provider", ""}},
         "agent='openai' requires a 'provider' (a name from `brek-agent provider list`)"},
        {{{"session", "x"}, {"cwd", folder()}, {"machine_id", "absent"}}, "unknown machine_id: 'absent'"},
    };
    for (const auto& c : refusals) {
        auto r = tool_start_agent_session(c.args, Caller::app(), kQuick);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message, c.error) << c.args.dump();
    }
    // None of them created a tmux session or a row.
    auto list = tmux::list_sessions(tmux::Machine::local());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(session_log::list_tmux_sessions()->size(), 1u);

    // A call another machine relayed may not start agents here.
    auto relayed = tool_start_agent_session({{"session", "y"}, {"cwd", folder()}, {"machine_id", "local"}},
                                            Caller::peer("studio"), kQuick);
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message,
              "start_agent_session: refused for a caller on 'studio' — Mac and browser control are only for agents on "
              "this Mac");
}

TEST_F(SessionToolsWorld, AStartWhoseAgentIsMissingFailsWithTheShellsWords) {
    fs::remove(m_world.home / ".local" / "bin" / "codex");
    std::ofstream(m_world.home / ".local" / "bin" / "claude") << "#!/bin/sh\necho 'bash: claude: command not found'\n"
                                                                 "printf '%0150d\\n' 0\n";
    auto r = tool_start_agent_session({{"session", "eng3"}, {"cwd", folder()}}, Caller::app(), kQuick);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        "agent for session 'eng3' crashed on launch (agent binary not found on PATH)"))
        << r.error().message;
    auto gone = tool_start_agent_session({{"session", "eng4"}, {"cwd", folder()}, {"agent", "codex"}}, Caller::app(),
                                         kQuick);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("could not find 'codex' on machine 'local'")) << gone.error().message;
}

// ---- Resume -------------------------------------------------------------

// A registered Claude Code session whose conversation the transcript binding stored.
int64_t registered(const std::string& name, const std::string& kind, const std::optional<std::string>& conversation,
                   const std::string& path) {
    auto id = session_log::insert_tmux_session(name, "local", "billing", path);
    EXPECT_TRUE(id) << id.error().message;
    auto conn = session_log::memory_db();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->execute("UPDATE tmux_sessions SET agent_kind = ?1, agent_session_id = ?2 WHERE id = ?3", kind,
                              conversation ? *conversation : std::string(), *id));
    return *id;
}

TEST_F(SessionToolsWorld, ResumeBringsBackAKilledSessionWithItsConversation) {
    const int64_t id = registered("eng5", "claude", "conv-5", folder());
    pane("eng5", "");
    // The tmux server dies under the registered session.
    test::TmuxWorld::kill_server(tmux_socket::canonical());

    auto answer = resume_session_by_id(id);
    ASSERT_TRUE(answer) << answer.error().message;
    auto j = json::parse(*answer);
    EXPECT_EQ(j["status"], "resumed");
    EXPECT_EQ(j["session"], "eng5");
    EXPECT_EQ(j["agent_session_id"], "conv-5");
    EXPECT_EQ(j["cwd"], folder());
    EXPECT_EQ(j["command"], "claude --dangerously-skip-permissions" + std::string(kClaudeSettings) + " --resume 'conv-5'");
    EXPECT_TRUE(eventually([&] { return screen("eng5").find("Resumed session conv-5") != std::string::npos; }))
        << screen("eng5");
    EXPECT_EQ(env_of("eng5", "BREK_SESSION_ID"), "BREK_SESSION_ID=" + std::to_string(id));
    auto row = session_log::tmux_session_by_id(id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "active");

    // Codex comes back with `codex resume` and its own id.
    const int64_t cx = registered("eng5c", "codex", "cx-5", folder());
    auto codex = resume_session_by_id(cx);
    ASSERT_TRUE(codex) << codex.error().message;
    EXPECT_TRUE(json::parse(*codex)["command"].get<std::string>().ends_with(" 'cx-5'"));
    EXPECT_TRUE(eventually([&] { return screen("eng5c").find("Resumed session cx-5") != std::string::npos; }))
        << screen("eng5c");

    // Now the agent runs there: nothing to do.
    ASSERT_TRUE(eventually([&] { return tmux::pane_command("eng5", tmux::Machine::local()).value_or("") == "claude"; }));
    auto again = json::parse(*resume_session_by_id(id));
    EXPECT_EQ(again, (json{{"pane_command", "claude"}, {"session", "eng5"}, {"status", "already_running"}}));
}

TEST_F(SessionToolsWorld, ResumeRefusesWhatItCannotRelaunchAndLeavesOtherProgramsAlone) {
    const int64_t agy = registered("agy1", "agy", std::nullopt, folder());
    const int64_t shell = registered("eng6", "codex", std::nullopt, folder());
    const int64_t busy = registered("eng7", "claude", std::nullopt, folder());
    pane("eng6", "");
    pane("eng7", "vim -u NONE");
    // Each pane is its row's own incarnation, as a start or an earlier resume leaves it.
    for (const auto& [row_id, name] : {std::pair{shell, "eng6"}, std::pair{busy, "eng7"}}) {
        auto identity = tmux::session_identity(name, tmux::Machine::local());
        ASSERT_TRUE(identity);
        ASSERT_TRUE(tmux_link::set_session_native_id(row_id, identity->first, identity->second));
    }
    const struct {
        json args;
        std::string error;
    } refusals[] = {
        {{{"session_id", "abc"}}, "missing 'session_id' (the session's DB row id)"},
        {{{"session_id", 9999}}, "no session row with id 9999"},
        {{{"session_id", agy}},
         "session " + std::to_string(agy) + " ('agy1') has no captured agent (agent_kind is null) — nothing to resume"},
        {{{"session_id", shell}, {"force", false}}, "session 'eng6' exists as a bare shell; pass force=true to kill+resume it"},
        {{{"session_id", busy}}, "session 'eng7': another program runs in the pane, not the agent (pane runs \"vim\"); not resumed"},
    };
    ASSERT_TRUE(eventually([&] { return tmux::pane_command("eng7", tmux::Machine::local()).value_or("") == "vim"; }));
    for (const auto& c : refusals) {
        auto r = tool_resume_session(c.args, Caller::app());
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message, c.error);
    }
    // With force (the default) the idle shell makes room; a Codex row without a conversation starts fresh.
    auto fresh = tool_resume_session({{"session_id", std::to_string(shell)}}, Caller::app());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(json::parse(*fresh)["command"],
              "codex --dangerously-bypass-approvals-and-sandbox -c 'tui.status_line=[]' $(codex --help 2>/dev/null | grep "
              "-q -e --no-daemon && echo --no-daemon)");
    EXPECT_TRUE(eventually([&] { return tmux::pane_command("eng6", tmux::Machine::local()).value_or("") == "codex"; }));
    auto relayed = tool_resume_session({{"session_id", shell}}, Caller::peer("studio"));
    ASSERT_FALSE(relayed);
}

TEST_F(SessionToolsWorld, ResumeTakesTheNextFreeNameWhenAnotherLiveSessionHoldsIt) {
    const int64_t old_row = registered("eng8", "claude", "conv-8", folder());
    ASSERT_TRUE(session_log::update_tmux_status(old_row, "detached"));
    registered("eng8", "claude", "conv-other", folder());  // a newer open row holds the name
    pane("eng8", "sleep 60");
    auto answer = resume_session_by_id(old_row);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(json::parse(*answer)["session"], "eng8-2");
    EXPECT_TRUE(eventually([&] { return screen("eng8-2").find("Resumed session conv-8") != std::string::npos; }));
}

// ---- Close -------------------------------------------------------------

class SessionToolsClose : public SessionToolsWorld {
protected:
    void SetUp() override {
        SessionToolsWorld::SetUp();
        Services s;
        s.stop_delivery = [this](int64_t id) { stopped.push_back(id); };
        set_services(s);
    }
    int64_t row(const std::string& name, const std::string& role, double age = 86400) {
        auto id = session_log::insert_tmux_session(name, "local", "billing", folder());
        EXPECT_TRUE(id);
        auto conn = session_log::memory_db();
        EXPECT_TRUE(conn->execute("UPDATE tmux_sessions SET role = ?1, created_at = ?2 WHERE id = ?3", role,
                                  close_guard_now() - age, *id));
        return *id;
    }
    static double close_guard_now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    std::vector<int64_t> stopped;
};

TEST_F(SessionToolsClose, OnlyTheProjectsManagerClosesItsSessionsAndASessionMayCloseItself) {
    const int64_t mgr = row("mgr", "manager");
    const int64_t eng = row("eng", "engineer");
    const int64_t sib = row("sib", "engineer");
    pane("eng", "sleep 600");
    pane("sib", "sleep 600");

    auto refused = close_session_by_id({{"session_id", eng}}, Caller::session(sib));
    ASSERT_TRUE(refused) << refused.error().message;
    auto r = json::parse(*refused);
    EXPECT_EQ(r["status"], "refused");
    EXPECT_EQ(r["ask_manager"], (json{{"name", "mgr"}, {"project_id", *session_log::tmux_session_by_id(mgr).value()->project_id},
                                      {"session_id", mgr}}));
    EXPECT_TRUE(r["reason"].get<std::string>().starts_with(
        "refused: only this project's Manager closes its sessions; ask mgr to close it. Send: converse to_project_id="));
    EXPECT_TRUE(tmux::session_exists("eng", tmux::Machine::local()));
    // user_yes from an engineer changes nothing.
    EXPECT_EQ(json::parse(*close_session_by_id({{"session_id", eng}, {"user_yes", true}}, Caller::session(sib)))["status"],
              "refused");
    // A caller another machine relayed is refused outright.
    EXPECT_FALSE(close_session_by_id({{"session_id", eng}}, Caller::peer("studio")));

    // A session closes itself, even though it is not the Manager; the text id works like the number.
    auto own = close_session_by_id({{"session_id", std::to_string(sib)}}, Caller::session(sib));
    ASSERT_TRUE(own) << own.error().message;
    auto o = json::parse(*own);
    EXPECT_EQ(o["status"], "closed");
    EXPECT_EQ(o["was_running"], true);
    EXPECT_FALSE(tmux::session_exists("sib", tmux::Machine::local()));
    EXPECT_EQ(stopped, std::vector<int64_t>{sib});
    EXPECT_EQ((*session_log::tmux_session_by_id(sib))->status, "closed");
    EXPECT_EQ(json::parse(*close_session_by_id({{"session_id", sib}}, Caller::session(mgr)))["status"], "already_closed");

    // The Manager passes the rule; the close guard decides on the idle session.
    auto by_manager = close_session_by_id({{"session_id", eng}}, Caller::session(mgr));
    ASSERT_TRUE(by_manager) << by_manager.error().message;
    const auto m = json::parse(*by_manager);
    EXPECT_TRUE(m["status"] == "closed" || m["status"] == "refused") << *by_manager;
    if (m["status"] == "refused") {
        EXPECT_FALSE(m.contains("ask_manager")) << *by_manager;
    }
}

TEST_F(SessionToolsClose, UnguardedCloseReportsGoneSessionsAndUnknownMachines) {
    const int64_t gone = row("gone", "engineer");
    auto closed = close_session_unguarded({{"session_id", gone}});
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(json::parse(*closed)["was_running"], false);

    auto far = session_log::insert_tmux_session("far", "nowhere", "billing", folder());
    write_config(machines(json::array()));
    auto failed = close_session_unguarded({{"session_id", *far}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "unknown machine_id: 'nowhere'");
    EXPECT_EQ((*session_log::tmux_session_by_id(*far))->status, "active");
    EXPECT_EQ(close_session_unguarded({{"session_id", "abc"}}).error().message,
              "missing 'session_id' (use the stable id from search_sessions)");
    EXPECT_EQ(close_session_unguarded({{"session_id", 4242}}).error().message, "no session row with id 4242");
}

// ---- Directory, naming and Managers -------------------------------------------

TEST_F(SessionToolsClose, SearchListsTheNewestLiveSessionsWithTheirManagerAddresses) {
    for (int i = 0; i < 30; ++i) row("worker" + std::to_string(i), "engineer");
    auto all = json::parse(*tool_search_sessions(json::object()));
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0]["tmux_name"], "worker29");
    EXPECT_EQ(all[19]["tmux_name"], "worker10");
    EXPECT_FALSE(all[0].contains("role"));

    const int64_t mgr = row("lead", "manager");
    auto top = session_log::insert_tmux_session("brek", "local", "manager",
                                                (m_world.home / ".local/share/BrekTerminal/manager").string());
    ASSERT_TRUE(top);
    ASSERT_TRUE(session_log::memory_db()->execute("UPDATE tmux_sessions SET role='manager' WHERE id=?1", *top));
    auto listed = json::parse(*tool_search_sessions({{"query", "LEAD"}}));
    ASSERT_EQ(listed.size(), 1u);
    const int64_t project = *(*session_log::tmux_session_by_id(mgr))->project_id;
    EXPECT_EQ(listed[0]["role"], "manager");
    EXPECT_EQ(listed[0]["address"], "P" + std::to_string(project));
    EXPECT_EQ(listed[0]["manager_label"], "Manager P" + std::to_string(project));
    auto brek = json::parse(*tool_search_sessions({{"query", "brek"}}));
    ASSERT_EQ(brek.size(), 1u);
    const int64_t top_project = *(*session_log::tmux_session_by_id(*top))->project_id;
    EXPECT_EQ(brek[0]["manager_label"], "Brek (top-level Manager) P" + std::to_string(top_project));

    // Mixed-case project names match; status is exact; the no-match text names what was asked.
    EXPECT_EQ(json::parse(*tool_search_sessions({{"query", "BILL"}})).size(), 20u);
    EXPECT_EQ(*tool_search_sessions({{"status", "Active"}}), "No Active sessions found.");
    EXPECT_EQ(*tool_search_sessions({{"query", "Nope"}}), "No live (active or detached) sessions found matching 'Nope'.");
    ASSERT_TRUE(session_log::update_tmux_status(mgr, "closed"));
    auto closed = json::parse(*tool_search_sessions({{"status", "closed"}}));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["role"], "manager");
    EXPECT_FALSE(closed[0].contains("address"));
}

TEST_F(SessionToolsClose, NamingOneselfAndByTheManagerAndTheSoleManagerRule) {
    const int64_t mgr = row("mgr", "manager");
    const int64_t eng = row("eng", "engineer");
    const int64_t pm = row("pm2", "pm");
    const int64_t old_mgr = row("old", "manager");
    ASSERT_TRUE(session_log::update_tmux_status(old_mgr, "closed"));

    EXPECT_EQ(tool_session_name({{"name", "x"}}, Caller::app()).error().message,
              "missing 'from_session_id': this pane has no session identity. Relaunch it from Brek Terminal so "
              "BREK_SESSION_ID is inherited.");
    EXPECT_EQ(tool_session_name({{"name", 3}}, Caller::session(eng)).error().message, "missing 'name'");
    auto named = tool_session_name({{"name", "api tests"}}, Caller::session(eng));
    ASSERT_TRUE(named) << named.error().message;
    auto self = json::parse(*named);
    EXPECT_EQ(self["named"], true);
    EXPECT_EQ(self["session_id"], eng);
    // A claimed caller in the arguments is not the caller.
    auto refused = tool_session_name({{"name", "x"}, {"from_session_id", mgr}, {"target_session_id", mgr}},
                                     Caller::session(eng));
    ASSERT_FALSE(refused);
    auto renamed = tool_session_name({{"name", "payments api work"}, {"target_session_id", eng}}, Caller::session(mgr));
    ASSERT_TRUE(renamed) << renamed.error().message;
    auto by_mgr = json::parse(*renamed);
    EXPECT_EQ(by_mgr["by"], mgr);
    EXPECT_EQ(by_mgr["name"], "payments api work");

    // Making a session the sole Manager demotes the other open Managers only.
    const int64_t fresh = row("fresh", "engineer");
    auto demoted = make_sole_project_manager_ids(fresh);
    EXPECT_EQ(std::set<int64_t>(demoted.begin(), demoted.end()), (std::set<int64_t>{mgr, pm}));
    EXPECT_EQ((*session_log::tmux_session_by_id(fresh))->role, "manager");
    EXPECT_EQ((*session_log::tmux_session_by_id(old_mgr))->role, "manager");
    auto info = resolve_project_manager("billing");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, fresh);
    EXPECT_EQ(tag_sole_project_manager("nobody", "local"), -1);
    EXPECT_EQ(tag_sole_project_manager("eng", "local"), eng);
    EXPECT_EQ(resolve_project_manager("billing")->session, "eng");
}

TEST_F(SessionToolsClose, PromotionsAtTheSameTimeLeaveExactlyOneManager) {
    std::vector<int64_t> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(row("cand" + std::to_string(i), "engineer"));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        for (int64_t id : rows) threads.emplace_back([id] { (void)make_sole_project_manager_ids(id); });
        for (auto& t : threads) t.join();
        int managers = 0;
        for (int64_t id : rows) managers += (*session_log::tmux_session_by_id(id))->role == "manager";
        EXPECT_EQ(managers, 1) << "round " << round;
    }
}

TEST_F(SessionToolsClose, CallerProjectComesFromTheProvenRowNeverFromAClaimedName) {
    const int64_t eng = row("eng", "engineer");
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    auto mine = resolve_caller_project({{"from_session", "other"}}, Caller::session(eng), "the journal");
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ(mine->session, "eng");
    EXPECT_EQ(mine->machine, "local");
    auto stranger = resolve_caller_project(json::object(), Caller::session(777), "the journal");
    ASSERT_FALSE(stranger);
    EXPECT_TRUE(stranger.error().message.starts_with("from_session_id 777 is not a session on this Mac (no row, no "
                                                     "alias), so the journal cannot tell which project is yours."));
    auto loose = session_log::insert_tmux_session("loose", "local", std::nullopt, std::nullopt);
    auto none = resolve_caller_project(json::object(), Caller::session(*loose), "the journal");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "this session isn't in a project — the journal needs one");
    ::unsetenv("BREK_CENTRAL_STREAM");

    // The caller's tmux name: the proven row's name beats a claimed one; without
    // any session and no tmux server to ask, the refusal names the argument.
    EXPECT_EQ(*caller_session_name({{"from_session", "other"}}, Caller::session(eng), "from_session"), "eng");
    EXPECT_EQ(*caller_session_name({{"from_session", " mine "}}, Caller::app(), "from_session"), "mine");
    ::unsetenv("BREK_SESSION");
    auto nobody = caller_session_name({{"from_session", "  "}}, Caller::app(), "from_session");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message,
              "missing 'from_session' — this pane has no session identity. Relaunch it from Brek Terminal so "
              "BREK_SESSION_ID is inherited, or pass 'from_session' explicitly.");
    EXPECT_TRUE(caller_session_name(json::object(), Caller::session(777), "session")
                    .error()
                    .message.starts_with("from_session_id 777 is not a session on this Mac"));

    for (const char* here : {"local", "host", "", "  "})
        EXPECT_EQ(refuse_remote_caller(Caller::peer(here), "mac"), std::nullopt) << here;
    EXPECT_EQ(refuse_remote_caller(Caller::peer(" studio "), "mac"),
              "mac: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
}

TEST_F(SessionToolsWorld, AnotherMachineOverSshStartsResumesAndClosesLikeThisOne) {
    BREK_REQUIRE_SSHD(m_world);
    const auto far = m_world.remote("far");
    json machine = {{"id", "far"}, {"host", far.host}, {"user", far.user}, {"identityFile", far.identity_file.value_or("")}};
    if (far.port) machine["port"] = *far.port;
    write_config(machines(json::array({machine})));

    auto started = tool_start_agent_session({{"session", "fareng"}, {"cwd", "~/work/billing"}, {"machine_id", "far"},
                                             {"task", "hello from afar"}},
                                            Caller::app(), kQuick);
    ASSERT_TRUE(started) << started.error().message;
    // The answer names the other machine's level: nothing reported it to this Brek.
    EXPECT_NE(started->find("\nfar is at unknown: "), std::string::npos) << *started;
    auto row = session_log::find_session_by_name_and_machine("fareng", "far");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->project_path, folder());
    EXPECT_EQ(env_of("fareng", "BREK_MACHINE_ID"), "BREK_MACHINE_ID=far");
    std::ifstream task(folder() + "/.brek-task-fareng.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(task), {}), "hello from afar");

    // A session of that machine whose tmux session is gone comes back there with its conversation.
    auto far_row = session_log::insert_tmux_session("farold", "far", "billing", folder());
    ASSERT_TRUE(far_row);
    ASSERT_TRUE(session_log::memory_db()->execute(
        "UPDATE tmux_sessions SET agent_kind = 'claude', agent_session_id = 'far-conv' WHERE id = ?1", *far_row));
    auto resumed = resume_session_by_id(*far_row);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_TRUE(eventually([&] { return screen("farold").find("Resumed session far-conv") != std::string::npos; }))
        << screen("farold");

    auto closed = close_session_unguarded({{"session_id", (*row)->id}});
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(json::parse(*closed)["was_running"], true);
    EXPECT_FALSE(tmux::session_exists("fareng", tmux::Machine::local()));
}

// The child of the crash test: starts one agent and is killed somewhere in the middle.
// It keeps the world (HOME, tmux socket) it inherits from the test that runs it.
TEST(SessionToolsCrash, ChildStartsAnAgent) {
    const char* name = std::getenv("BREK_CRASH_CHILD");
    if (!name) GTEST_SKIP() << "runs only as the crash test's child";
    (void)start_agent_session_impl(name, std::string(std::getenv("HOME")) + "/work/billing", "claude", "local",
                                   "a task", std::nullopt, {std::chrono::milliseconds(100), 100});
}

TEST_F(SessionToolsWorld, AStartKilledAnywhereLeavesNoOrphanAfterTheRegistryReconciles) {
    // The children are this test binary, in this world (HOME, tmux socket), one start each.
    std::vector<std::string> names;
    for (int delay_ms : {0, 15, 40, 80, 150, 300, 600}) {
        const std::string name = "crash" + std::to_string(delay_ms);
        names.push_back(name);
        ::setenv("BREK_CRASH_CHILD", name.c_str(), 1);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl("/proc/self/exe", "session-tools-crash-child",
                    "--gtest_filter=SessionToolsCrash.ChildStartsAnAgent",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::unsetenv("BREK_CRASH_CHILD");

    // The core starts again: the registry is reconciled with the live sessions,
    // each telling the row id it carries when it got that far.
    std::vector<tmux_link::LiveTmuxEntry> live;
    auto sessions = tmux::list_sessions(tmux::Machine::local());
    ASSERT_TRUE(sessions);
    for (const auto& s : *sessions) {
        tmux_link::LiveTmuxEntry e;
        e.tmux_name = s.name;
        if (auto identity = tmux::session_identity(s.name, tmux::Machine::local())) {
            e.native_id = identity->first;
            e.tmux_created_at = identity->second;
        }
        const std::string carried = env_of(s.name, "BREK_SESSION_ID");
        if (carried.starts_with("BREK_SESSION_ID=")) e.runtime_session_id = std::stoll(carried.substr(16));
        live.push_back(e);
    }
    auto reconciled = tmux_link::reconcile_tmux_machine("local", live);
    ASSERT_TRUE(reconciled) << reconciled.error().message;

    std::map<std::string, int> open_rows;
    std::string rows_seen;
    auto rows = session_log::list_tmux_sessions();
    ASSERT_TRUE(rows) << rows.error().message;
    for (const auto& row : *rows) {
        rows_seen += fmt::format("#{} '{}' {}; ", row.id, row.tmux_name, row.status);
        if (row.status != "closed") ++open_rows[row.tmux_name];
    }
    SCOPED_TRACE(rows_seen);
    std::set<std::string> live_names;
    for (const auto& s : *sessions) live_names.insert(s.name);
    for (const auto& name : live_names)
        EXPECT_EQ(open_rows.count(name) ? open_rows[name] : 0, 1) << name << " runs without exactly one open row";
    for (const auto& [name, count] : open_rows) EXPECT_TRUE(live_names.count(name)) << name << " has a row but no session";
}

TEST(SessionToolsLaunch, CommandLinesQuoteEveryValueAndNameTheTaskFileOnly) {
    AgentLaunchSpec s;
    s.env_prefix = "export BREK_SESSION_ID=7 BREK_SESSION='it'\\''s' BREK_MACHINE_ID='local' && ";
    s.folder = "/w/it's";
    s.executable = "/bin/claude";
    s.task_file = "/w/it's/.brek-task-x.md";
    s.kind = "claude";
    s.full_permissions = true;
    EXPECT_EQ(agent_launch_command(s),
              s.env_prefix + "cd '/w/it'\\''s' && '/bin/claude' --dangerously-skip-permissions" +
                  std::string(kClaudeSettings) + " \"$(cat '/w/it'\\''s/.brek-task-x.md')\"");
    s.full_permissions = false;
    s.kind = "codex";
    s.probe = codex_probe("'/bin/codex'");
    EXPECT_EQ(agent_launch_command(s),
              s.env_prefix +
                  "cd '/w/it'\\''s' && '/bin/codex' $('/bin/codex' --help 2>/dev/null | grep -q -e --no-daemon && echo "
                  "--no-daemon) -c 'tui.status_line=[]' \"$(cat '/w/it'\\''s/.brek-task-x.md')\"");
    s.kind = "openai";
    s.provider = "lab";
    s.executable = "/bin/brek-agent";
    EXPECT_EQ(agent_launch_command(s), s.env_prefix + "cd '/w/it'\\''s' && '/bin/brek-agent' run --provider 'lab' "
                                                      "--task-file '/w/it'\\''s/.brek-task-x.md' --cwd '/w/it'\\''s'");
    s.task_file.reset();
    EXPECT_EQ(agent_launch_command(s), s.env_prefix + "cd '/w/it'\\''s' && '/bin/brek-agent' chat 'lab'");
    s.kind = "agy";
    s.full_permissions = true;
    s.executable = "/bin/agy";
    EXPECT_EQ(agent_launch_command(s), s.env_prefix + "cd '/w/it'\\''s' && '/bin/agy' --dangerously-skip-permissions");
}

TEST(SessionToolsLaunch, PermissionSwitchFollowsTheVariableThenTheMarkerFile) {
    brek::testing::TempHome home;
    ::unsetenv("BREK_AGENT_PERMISSIONS");
    EXPECT_TRUE(full_permissions());
    fs::create_directories(home.path() / ".brek");
    std::ofstream(home.path() / ".brek" / "agent_permissions.ask") << "x";
    EXPECT_FALSE(full_permissions());
    for (const auto& [value, full] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"on", true}, {"full", true}, {"0", false}, {"ask", false}, {"ON", false}}) {
        ::setenv("BREK_AGENT_PERMISSIONS", value, 1);
        EXPECT_EQ(full_permissions(), full) << value;
    }
    ::unsetenv("BREK_AGENT_PERMISSIONS");
}

}  // namespace
