#include "fleet_node_provision/fleet_node_provision.h"
#include "fleet_node_provision/unit.h"
#include "process.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tests/registry_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <sstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using namespace fleet_node_unit;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FleetNodeUnit, PiecesOfTheUnit) {
    EXPECT_EQ(bundled_binary("/usr/lib/brek/brek-terminal"), fs::path("/usr/lib/brek/brek-fleet-node"));
    EXPECT_FALSE(bundled_binary("brek-terminal"));
    for (auto [path, want] : {std::pair{"/usr/lib/brek/x", true}, {"/opt/brek/x", true}, {"/usrlocal/x", false},
                              {"/optional/x", false}, {"/home/me/build/x", false}, {"/usr", false}})
        EXPECT_EQ(installed(path), want) << path;
    for (auto [url, want] : {std::pair<const char*, std::optional<std::string>>{"http://127.0.0.1:8460/voice", "127.0.0.1:8460"},
                             {"127.0.0.1:54322", "127.0.0.1:54322"},
                             {"http://localhost/x", std::nullopt},
                             {"  ws://h:1  ", "h:1"}})
        EXPECT_EQ(host_port(url), want) << url;

    // Every character systemd would read as more than text is escaped; a line break is refused.
    EXPECT_EQ(systemd_quote(R"(/o p/a"b\c%d$e)").value(), R"("/o p/a\"b\\c%%d$$e")");
    EXPECT_FALSE(systemd_quote("/a\nExecStartPre=/bin/evil"));

    Spec spec{"/opt/brek/brek-fleet-node", "/h/.brek/fleet/state", "/h/.brek/fleet/control.sock",
              "/h/100%/node.log", "127.0.0.1:8460", "127.0.0.1:54322"};
    EXPECT_EQ(spec.arguments().size(), 10u);
    EXPECT_EQ(unit_text(spec).value(),
              "# Written by Brek Terminal at launch. Edits are replaced.\n"
              "[Unit]\n"
              "Description=Brek fleet node\n"
              "\n[Service]\n"
              "ExecStart=\"/opt/brek/brek-fleet-node\" \"dial\" \"--state-dir\" \"/h/.brek/fleet/state\" \"--control\" "
              "\"/h/.brek/fleet/control.sock\" \"--serve-bridge\" \"127.0.0.1:8460\" \"--serve-mcp\" "
              "\"127.0.0.1:54322\"\n"
              "Restart=always\n"
              "RestartSec=5\n"
              "StandardOutput=append:/h/100%%/node.log\n"
              "StandardError=append:/h/100%%/node.log\n"
              "\n[Install]\n"
              "WantedBy=default.target\n");
    spec.state_dir = "/h/evil\n[Service]";
    EXPECT_FALSE(unit_text(spec));
    spec.state_dir = "/h/s";
    spec.log_path = "/h/log\nExecStartPost=/bin/evil";
    EXPECT_FALSE(unit_text(spec));

    const std::string desired = "unit";
    EXPECT_EQ(std::get<Skip>(decide(true, true, true, std::nullopt, desired)).reason,
              "turned off (BREK_FLEET_NODE_PROVISION=0)");
    EXPECT_EQ(std::get<Skip>(decide(false, false, true, std::nullopt, desired)).reason,
              "this Mac is not in a fleet (no node state)");
    EXPECT_EQ(std::get<Skip>(decide(false, true, false, std::nullopt, desired)).reason,
              "no bundled brek-fleet-node in this app");
    EXPECT_TRUE(std::holds_alternative<UpToDate>(decide(false, true, true, std::string("unit"), desired)));
    EXPECT_TRUE(std::holds_alternative<Write>(decide(false, true, true, std::string("unix"), desired)));
    EXPECT_TRUE(std::holds_alternative<Write>(decide(false, true, true, std::nullopt, desired)));
}

// A service manager whose answers the test sets, recording its waits.
struct FakeManager {
    bool always_loaded = false;
    int failures_left = 0;
    std::vector<uint32_t> sleeps;
    ServiceManager get() {
        ServiceManager m;
        m.loaded = [this] { return always_loaded; };
        m.stop = [] { return 5; };
        m.sleep_ms = [this](uint32_t ms) { sleeps.push_back(ms); };
        m.start = [this]() -> std::optional<std::pair<int, std::string>> {
            if (failures_left-- > 0) return std::pair{1, std::string("  Job failed\n")};
            return std::nullopt;
        };
        return m;
    }
};

TEST(FleetNodeUnit, RestartWaitsAndRetries) {
    FakeManager loaded;
    loaded.always_loaded = true;
    loaded.failures_left = 5;
    auto report = reload(loaded.get());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->waited_ms, 10000u);  // the old node never left: 50 waits of 200 ms
    EXPECT_EQ(report->start_tries, 1u);    // and a failed start while active counts as success
    EXPECT_EQ(report->stop_exit, 5);

    FakeManager failing;
    failing.failures_left = 5;
    auto failed = reload(failing.get());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "systemctl start failed 5 times (last exit 1: Job failed); the fleet node is not running");
    EXPECT_EQ(failing.sleeps, (std::vector<uint32_t>{500, 1000, 2000, 4000}));

    FakeManager third;
    third.failures_left = 2;
    EXPECT_EQ(reload(third.get())->start_tries, 3u);
}

// The start-up job against a fake `systemctl` on PATH and an installed copy in a test folder.
class FleetNodeProvision : public testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        bin = m_dir / "bin";
        app = m_dir / "installed/brek";
        fs::create_directories(bin);
        std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                            "echo \"$*\" >> \"$HOME/systemctl.log\"\n"
                                            "case \"$2\" in\n"
                                            "  show-environment) [ -e \"$HOME/no-manager\" ] && exit 1; exit 0;;\n"
                                            "  is-active) exit 3;;\n"
                                            "  enable) [ -e \"$HOME/fail-start\" ] && { echo 'unit failed' >&2; exit 1; }; exit 0;;\n"
                                            "esac\nexit 0\n";
        ::chmod((bin / "systemctl").c_str(), 0755);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        fs::create_directories(app);
        std::ofstream(app / "brek-fleet-node") << "#!/bin/sh\nsleep 1000\n";
        ::chmod((app / "brek-fleet-node").c_str(), 0755);
        fleet_node_provision::detail::set_executable(app / "brek-terminal");
        fleet_node_provision::detail::set_install_root(m_dir / "installed");
        fleet_node_provision::detail::set_sleep([](uint32_t) {});
        fs::create_directories(m_dir / ".brek/fleet/state/fleet");
    }
    std::string calls() {
        auto text = slurp(m_dir / "systemctl.log");
        fs::remove(m_dir / "systemctl.log");
        return text;
    }
    std::string unit() { return slurp(paths().unit); }
    fleet_node_provision::Paths paths() { return fleet_node_provision::Paths::under(m_dir); }
    void set_port(const std::string& value) {
        fs::create_directories(m_home->data_dir());
        std::ofstream(m_home->data_dir() / "config.json") << R"({"mcpHttpPort":)" << value << "}";
    }
    fs::path bin;
    fs::path app;
};

TEST_F(FleetNodeProvision, WritesOnceKeepsTheFirstUnitAndRestartsTheNode) {
    fleet_node_provision::run();
    const auto p = paths();
    const std::string first = unit();
    EXPECT_NE(first.find("\"--serve-mcp\" \"127.0.0.1:54322\""), std::string::npos) << first;
    EXPECT_NE(first.find("StandardOutput=append:" + p.log.string()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(p.unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(p.kept));
    EXPECT_EQ(calls(), "--user show-environment\n--user stop brek-fleet-node.service\n"
                       "--user is-active --quiet brek-fleet-node.service\n--user daemon-reload\n"
                       "--user enable --now brek-fleet-node.service\n");
    EXPECT_TRUE(logged_containing("fleet-node: agent rewritten and the node reloaded (stop exit 0; waited 0 ms for the "
                                  "old node; start try 1; old agent kept at -)"));

    // Unchanged: left alone, systemctl untouched.
    fleet_node_provision::run();
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(logged_containing("fleet-node: agent up to date (" + (app / "brek-fleet-node").string() + ")"));

    // A new port rewrites it and keeps the first unit; a later change keeps that first copy still.
    set_port("54400");
    fleet_node_provision::run();
    EXPECT_NE(unit().find("127.0.0.1:54400"), std::string::npos);
    EXPECT_EQ(slurp(p.kept), first);
    ASSERT_EQ(::stat(p.kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    set_port("70000");  // out of range: the default port
    fleet_node_provision::run();
    EXPECT_NE(unit().find("127.0.0.1:54322"), std::string::npos);
    EXPECT_EQ(slurp(p.kept), first);
}

TEST_F(FleetNodeProvision, SkipsAndTheLoggedPlan) {
    ::setenv("BREK_FLEET_NODE_PROVISION", " 0 ", 1);
    fleet_node_provision::run();
    EXPECT_TRUE(logged_containing("fleet-node: agent left as it is: turned off (BREK_FLEET_NODE_PROVISION=0)"));
    EXPECT_FALSE(fs::exists(paths().unit));
    ::setenv("BREK_FLEET_NODE_PROVISION", "false", 1);

    fleet_node_provision::detail::set_executable(m_dir / "build/brek-terminal");
    fleet_node_provision::run();
    EXPECT_TRUE(logged_containing("fleet-node: not provisioned from " + (m_dir / "build/brek-fleet-node").string()));
    EXPECT_FALSE(fs::exists(paths().unit));
    fleet_node_provision::detail::set_executable(app / "brek-terminal");

    fs::remove_all(m_dir / ".brek/fleet/state/fleet");
    fleet_node_provision::run();
    EXPECT_TRUE(logged_containing("this Mac is not in a fleet (no node state)"));
    fs::create_directories(m_dir / ".brek/fleet/state/fleet");

    std::ofstream(m_dir / "no-manager");
    fleet_node_provision::run();
    EXPECT_TRUE(fs::exists(paths().unit));
    EXPECT_EQ(calls(), "--user show-environment\n");
    EXPECT_TRUE(logged_containing("no user service manager runs, so the plan is: systemctl --user daemon-reload"));
}

TEST_F(FleetNodeProvision, ANodeThatDoesNotComeBackReachesTheManager) {
    std::ofstream(m_dir / "fail-start");
    fleet_node_provision::run();
    EXPECT_TRUE(logged_containing("fleet-node: no Brek session to tell"));
    EXPECT_TRUE(logged_containing("fleet-node: systemctl start failed 5 times (last exit 1: unit failed); the fleet "
                                  "node is not running. Load it by hand: systemctl --user enable --now "
                                  "brek-fleet-node.service"));

    const auto home = m_home->data_dir() / "manager";
    auto id = session_log::insert_tmux_session("brek", "local", std::nullopt, home.string());
    ASSERT_TRUE(id);
    ASSERT_TRUE(session_log::set_session_role("brek", "local", "manager"));
    fs::remove(paths().unit);
    fleet_node_provision::run();
    auto sent = this->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from_session, "brek");
    EXPECT_EQ(sent[0].to_session_id, *id);
    EXPECT_EQ(sent[0].kind, "system_nudge");
    EXPECT_TRUE(sent[0].body.starts_with("[brek-system] This Mac's fleet node did not come back")) << sent[0].body;
}

}  // namespace
}  // namespace brek

#ifdef BREK_FLEET_NODE_BIN
namespace brek {
namespace {

// One request line to the node's control socket; its one answer line.
std::string ask(const fs::path& socket, const std::string& line) {
    auto fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    (void)::write(fd, line.data(), line.size());
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

TEST(FleetNodeStandIn, KeepsRunningAndServesItsControlSocketPrivately) {
    const fs::path home = std::getenv("HOME");
    const auto socket = home / "control.sock";
    std::ofstream(socket) << "stale";  // left by an earlier run
    process::Command node(BREK_FLEET_NODE_BIN);
    node.add_args({"dial", "--state-dir", (home / "state").string(), "--control", socket.string(), "--serve-bridge",
                   "127.0.0.1:8460", "--serve-mcp", "127.0.0.1:54322"});
    auto pid = process::spawn(node, process::Stdio{});
    ASSERT_TRUE(pid) << pid.error();
    std::string reply;
    for (int i = 0; i < 300 && (reply = ask(socket, "{}\n")) == "(no connection)"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key(44, 'A');  // base64 of 32 zero bytes is 43 'A's and '='
    for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
             {"{}\n", "\"to\" must be base64 of a 32-byte static public key"},
             {"not json\n", "request must be one JSON line: not a JSON object"},
             {R"({"to":")" + key.substr(0, 43) + R"(=","kind":"file"})" "\n", "\"kind\" is tool or mesh, not file"},
             {R"({"to":")" + key.substr(0, 43) + R"(=","kind":"tool","payload":{},"timeout_ms":100})" "\n",
              "no link to that fleet member (this node is a stand-in without peer links)"},
         }) {
        auto answer = nlohmann::json::parse(ask(socket, line), nullptr, false);
        EXPECT_EQ(answer, (nlohmann::json{{"error", want}, {"ok", false}})) << line;
    }
    ::kill(*pid, SIGTERM);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(socket));

    // Any other command line is refused.
    process::Command wrong(BREK_FLEET_NODE_BIN);
    wrong.add_args({"serve"});
    auto refused = process::run(wrong, "", process::Deadline::after(std::chrono::seconds(5)), 1 << 16);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code(), 2);
}

}  // namespace
}  // namespace brek
#endif
