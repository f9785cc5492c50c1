// Two core instances, each with its own HOME, registry and tool server, and a
// stand-in fleet node on each control socket: this test process is "desk", a
// child run of this binary is "studio". Calls go desk -> desk's node ->
// studio's node -> studio's tool server, and, with desk's node gone, over a
// real sshd running curl against studio's tool server.

#include "hub_relay/hub_relay.h"

#include "agent_delivery/agent_delivery.h"
#include "bridge/bridge.h"
#include "agent_inbox/agent_inbox.h"
#include "base/base64.h"
#include "base/paths.h"
#include "fleet_link/fleet_link.h"
#include "hub_relay/install.h"
#include "mcp_http/mcp_http.h"
#include "node_client/mesh_machine.h"
#include "process.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_tools/directory.h"
#include "session_tools/messaging.h"
#include "voice_tool/voice_tool.h"

#include "registry_fixture.h"
#include "tests/http_probe.h"
#include "tests/sshd_fixture.h"
#include "tests/support/fleet_node_standin.h"
#include "tests/support/temp_home.h"
#include "tests/support/voice_bridge_calls_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

using namespace brek;
using json = nlohmann::json;
using brek::testing::FleetNodeStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPeerDir = "BREK_TEST_FLEET_PEER";
constexpr const char* kParentHome = "BREK_TEST_FLEET_PARENT_HOME";
constexpr const char* kReuseRoot = "BREK_TEST_FLEET_PEER_ROOT";
// The tmux identity of desk's Manager, which studio's registry also lists.
constexpr const char* kDeskNative = "$77";
constexpr int64_t kDeskCreated = 1800000077;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Both computers know the same fleet: desk (key KD) and studio (key KS).
void write_fleet(const fs::path& home, const std::string& self) {
    const fs::path state = home / ".brek" / "fleet" / "state" / "fleet";
    write_file(state / "self.json", json{{"name", self}}.dump());
    json entries = json::array({{{"name", "desk"}, {"static_public_key", "KD"}},
                                {{"name", "studio"}, {"static_public_key", "KS"}}});
    write_file(state / "roster.json", json{{"roster", {{"entries", entries}}}}.dump());
}

fs::path control_socket(const fs::path& home) { return home / ".brek" / "fleet" / "control.sock"; }

session_log::TmuxSessionRecord sender() {
    session_log::TmuxSessionRecord me;
    me.id = 7;
    me.tmux_name = "boss";
    me.machine_id = "local";
    return me;
}

}  // namespace

// The "studio" computer: runs until the test that started it writes "stop" (or goes away).
TEST(FleetPeerChild, DISABLED_Instance) {
    const char* dir = std::getenv(kPeerDir);
    const char* parent_home = std::getenv(kParentHome);
    if (!dir || !parent_home) GTEST_SKIP() << "runs only as the peer of the two-instance tests";
    // Ended by _exit, which runs no destructor: the home is removed by hand before it.
    // Started again after a kill, it takes over the home the killed one left.
    std::unique_ptr<brek::testing::TempHome> home;
    fs::path home_path;
    const char* reuse = std::getenv(kReuseRoot);
    if (reuse) {
        const fs::path root(reuse);
        home_path = root / "home";
        ::setenv("HOME", home_path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_path / ".local" / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_path / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_path / ".cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_path / ".local" / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("TMUX_TMPDIR", (root / "tmux").c_str(), 1);
    } else {
        home = std::make_unique<brek::testing::TempHome>();
        home_path = home->path();
    }
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn);
    auto data = paths::app_support_dir();
    ASSERT_TRUE(data);
    json ready = {{"home", home_path.string()}, {"root", home_path.parent_path().string()},
                  {"db", (*data / "sessions.db").string()}};
    if (!reuse) {
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                           "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
    const auto brek = session_log::insert_tmux_session("brek", "local", std::nullopt, (*data / "manager").string());
    const auto lead = session_log::insert_tmux_session("lead", "local", std::nullopt, "/work/shop");
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    // An agent that studio runs over ssh on "pi", a machine without a Brek of its own.
    const auto on_pi = session_log::insert_tmux_session("pi-eng", "pi", std::nullopt, "/work/pi");
    ASSERT_TRUE(brek && lead && eng && on_pi);
    ASSERT_TRUE(conn->exec(fmt::format("UPDATE tmux_sessions SET agent_kind = 'claude' WHERE id = {}", *on_pi)));
    ASSERT_TRUE(conn->exec(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id IN ({}, {})", *brek, *lead)));
    // Sessions that discovery has seen in tmux: the inbox delivers only to a known pane generation.
    ASSERT_TRUE(conn->exec("UPDATE tmux_sessions SET tmux_native_id = '$' || id, tmux_created_at = 1700000000 + id"));
    ASSERT_TRUE(agent_inbox::create_tables(*conn));
    ready["project"] = *(**session_log::load_session(*lead)).project_id;
    ready["eng"] = *eng;
    ready["lead"] = *lead;
    }

    // Studio holds the voice, given to desk's Manager as studio knows it: a row of
    // its own for that session, found by the session's tmux identity.
    std::unique_ptr<voice_bridge::Bridge> bridge;
    if (!reuse) {
        const auto boss = session_log::insert_tmux_session("boss", "desk", std::nullopt, "/work/desk");
        ASSERT_TRUE(boss);
        ASSERT_TRUE(conn->exec(fmt::format(
            "UPDATE tmux_sessions SET tmux_native_id = '{}', tmux_created_at = {} WHERE id = {}", kDeskNative,
            kDeskCreated, *boss)));
        voice_bridge::Options voice;
        voice.machine_name = "studio";
        voice.host.speak = [spoken = fs::path(dir) / "spoken.jsonl"](const std::string& owner, const std::string& text,
                                                                     const std::optional<std::string>& origin) {
            std::ofstream(spoken, std::ios::app)
                << json{{"owner", owner}, {"text", text}, {"origin", origin ? json(*origin) : json()}}.dump() << "\n";
        };
        auto started = voice_bridge::Bridge::start(std::move(voice));
        ASSERT_TRUE(started) << started.error().message;
        bridge = std::move(*started);
        bridge->set_mode(true);
        bridge->grant(fmt::format("id:{}", *boss));
        ::setenv("BREK_VOICE_BRIDGE_URL", bridge->url().c_str(), 1);
        ready["voice_owner"] = *boss;
    }

    agent_delivery::install_inbox_backend();
    hub_relay::install_services();
    hub_relay::install_voice_link();
    write_fleet(home_path, "studio");
    mcp_http::Options options;
    options.port = 0;
    ASSERT_TRUE(mcp_http::start(options));
    auto node = std::make_unique<FleetNodeStandin>(control_socket(home_path), "studio", mcp_http::port());
    ASSERT_TRUE(node->listening());
    node->link("KD", control_socket(parent_home));

    ready["port"] = mcp_http::port();
    write_file(fs::path(dir) / "ready.tmp", ready.dump());
    fs::rename(fs::path(dir) / "ready.tmp", fs::path(dir) / "ready.json");
    const pid_t parent = ::getppid();
    while (!fs::exists(fs::path(dir) / "stop") && ::getppid() == parent)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mcp_http::stop();
    node.reset();
    if (bridge) bridge->stop();
    session_db::forget_read_connections();
    if (home) home.reset();
    else fs::remove_all(home_path.parent_path());
    ::_exit(0);
}

namespace {

class TwoInstances : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_exchange = m_dir / "exchange";
        fs::create_directories(m_exchange);
        write_fleet(m_dir, "desk");
        hub_relay::install_services();
        ASSERT_NO_FATAL_FAILURE(start_peer(std::nullopt));
        m_node.emplace(control_socket(m_dir), "desk");
        m_node->link("KS", control_socket(m_peer["home"].get<std::string>()));
    }
    void TearDown() override {
        m_node.reset();
        write_file(m_exchange / "stop", "");
        if (m_child > 0) {
            int status = 0;
            ::waitpid(m_child, &status, 0);
        }
        RegistryTest::TearDown();
    }
    // The studio instance: a fresh one, or one taking over the home a killed one left.
    void start_peer(const std::optional<std::string>& root) {
        process::Command c(fs::read_symlink("/proc/self/exe").string());
        c.arg("--gtest_filter=FleetPeerChild.DISABLED_Instance")
            .arg("--gtest_also_run_disabled_tests")
            .env(kPeerDir, m_exchange.string())
            .env(kParentHome, m_dir.string())
            .unset_env("BREK_SESSION_ID");
        if (root) c.env(kReuseRoot, *root);
        auto pid = process::spawn(c, {-1, -1, -1});
        ASSERT_TRUE(pid) << pid.error();
        m_child = *pid;
        for (int i = 0; i < 600 && !fs::exists(m_exchange / "ready.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(m_exchange / "ready.json");
        json ready = json::parse(in, nullptr, false);
        ASSERT_TRUE(ready.is_object()) << "the studio instance did not start";
        if (root) ready.update(json{{"eng", m_peer["eng"]}, {"lead", m_peer["lead"]}, {"project", m_peer["project"]}});
        m_peer = std::move(ready);
    }
    void kill_and_restart_peer() {
        ::kill(m_child, SIGKILL);
        int status = 0;
        ::waitpid(m_child, &status, 0);
        fs::remove(m_exchange / "ready.json");
        ASSERT_NO_FATAL_FAILURE(start_peer(m_peer["root"].get<std::string>()));
    }
    uint16_t peer_port() const { return m_peer["port"].get<uint16_t>(); }
    // Rows of studio's inbox, read by a python3 child so this process links one SQLite only.
    int peer_inbox_rows(const std::string& body) {
        process::Command c("/usr/bin/python3");
        c.add_args({"-c",
                    "import sqlite3,sys;print(sqlite3.connect(sys.argv[1]).execute("
                    "'select count(*) from agent_inbox where body=?',(sys.argv[2],)).fetchone()[0])",
                    m_peer["db"].get<std::string>(), body});
        auto out = process::run(c, "", process::Deadline::after(std::chrono::seconds(20)), 1 << 16);
        return out && out->success() ? std::atoi(out->stdout_bytes.c_str()) : -1;
    }
    // A converse call posted straight to studio's tool server by this process (no session, not its node).
    json post_converse(const json& arguments, const std::string& extra_headers) {
        const json call = {{"id", 1},
                           {"jsonrpc", "2.0"},
                           {"method", "tools/call"},
                           {"params", {{"name", "converse"}, {"arguments", arguments}}}};
        return json::parse(brek::testing::http_post(peer_port(), "/mcp", call.dump(), extra_headers).body, nullptr,
                           false);
    }

    // The lines studio's voice played.
    std::vector<json> spoken_on_peer() {
        std::vector<json> out;
        std::ifstream in(m_exchange / "spoken.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // A voice call posted straight to studio's tool server with these headers.
    json post_voice(const json& arguments, const std::string& headers) {
        const json call = {{"id", 1},
                           {"jsonrpc", "2.0"},
                           {"method", "tools/call"},
                           {"params", {{"name", "voice"}, {"arguments", arguments}}}};
        return json::parse(brek::testing::http_post(peer_port(), "/mcp", call.dump(), headers).body, nullptr, false);
    }

    fs::path m_exchange;
    pid_t m_child = -1;
    json m_peer;
    std::optional<FleetNodeStandin> m_node;
};

}  // namespace

TEST_F(TwoInstances, AMessageForAProjectOnAnotherMacLandsWithItsManagerOnce) {
    ASSERT_TRUE(fleet_link::is_peer("studio"));
    const int64_t project = m_peer["project"].get<int64_t>();
    auto first = hub_relay::send_to_project("studio", project, sender(), "hello lead", std::string("relay:desk:7:P1:1"));
    ASSERT_TRUE(first) << first.error().message;
    const json receipt = json::parse(*first);
    EXPECT_EQ(receipt["ok"], true);
    EXPECT_EQ(receipt["status"], "accepted");
    EXPECT_EQ(receipt["target"]["tmux_name"], "lead");
    EXPECT_EQ(first->find("{\"inbox_id\":"), 0u);  // the receipt's members in their fixed order
    // A retry of the same message lands once.
    auto again = hub_relay::send_to_project("studio", project, sender(), "hello lead", std::string("relay:desk:7:P1:1"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json::parse(*again)["inbox_id"], receipt["inbox_id"]);
    EXPECT_EQ(peer_inbox_rows("hello lead"), 1);

    auto direct = hub_relay::send_to_address({"studio", m_peer["eng"].get<int64_t>()}, sender(), "hello eng", std::nullopt);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(json::parse(*direct)["target"]["tmux_name"], "eng");
    auto unknown = hub_relay::send_to_address({"studio", 999}, sender(), "hello?", std::nullopt);
    ASSERT_FALSE(unknown);
    // The peer's refusal comes back as the fleet's error (without an ssh route to try).
    EXPECT_EQ(unknown.error().message,
              "could not reach studio: fleet: session 999 is closed or unknown here; no ssh route");
    auto no_manager = hub_relay::send_to_project("studio", 424242, sender(), "x", std::nullopt);
    EXPECT_NE(no_manager.error().message.find("fleet: no_manager: P424242 has no Manager of its own on this Mac"),
              std::string::npos);

    // The envelope names the sender, and studio's node vouched for desk.
    const auto sent = m_node->envelopes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["payload"]["http"]["headers"][2], json::array({"X-Brek-Origin-Machine", "desk"}));
}

TEST_F(TwoInstances, AMessageAcceptedBeforeThePeerIsKilledIsThereAfterItsRestartAndLandsOnce) {
    const int64_t project = m_peer["project"].get<int64_t>();
    auto first = hub_relay::send_to_project("studio", project, sender(), "survives", std::string("relay:desk:7:P:9"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NO_FATAL_FAILURE(kill_and_restart_peer());
    EXPECT_EQ(peer_inbox_rows("survives"), 1);
    // The sender, not knowing whether it arrived, tries again: the same message, not a second one.
    auto again = hub_relay::send_to_project("studio", project, sender(), "survives", std::string("relay:desk:7:P:9"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json::parse(*again)["inbox_id"], json::parse(*first)["inbox_id"]);
    EXPECT_EQ(peer_inbox_rows("survives"), 1);
}

TEST_F(TwoInstances, BrekAddressesAndHubHandOversFindTheirSessionThere) {
    auto brek = hub_relay::send_to_brek("studio", std::nullopt, "hello Brek", sender(), std::nullopt);
    ASSERT_TRUE(brek) << brek.error().message;
    EXPECT_EQ(json::parse(*brek)["target"]["tmux_name"], "brek");
    auto managed = hub_relay::send_to_brek("studio", std::string("pi"), "for pi", sender(), std::nullopt);
    ASSERT_TRUE(managed) << managed.error().message;
    EXPECT_EQ(json::parse(*managed)["target"]["tmux_name"], "brek");
    auto unmanaged = hub_relay::send_to_brek("studio", std::string("nas"), "for nas", sender(), std::nullopt);
    ASSERT_FALSE(unmanaged);
    EXPECT_NE(unmanaged.error().message.find("not_managed: this Brek does not manage nas"), std::string::npos);

    agent_inbox::InboxEntry entry;
    entry.from_session = "boss";
    entry.from_machine = "local";
    entry.from_session_id = 7;
    entry.body = "handed over";
    entry.kind = "message";
    auto handed = hub_relay::forward_to_hub(entry, 41, "eng", 3, "studio", std::nullopt);
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_GT(*handed, 0);
    // The same inbox row handed over again is the same message there.
    EXPECT_EQ(*hub_relay::forward_to_hub(entry, 41, "eng", 3, "studio", std::nullopt), *handed);
    auto nowhere = hub_relay::forward_to_hub(entry, 42, "gone", 3, "studio", std::nullopt);
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().message.find("no open pane here is 'gone'"), std::string::npos);
}

TEST_F(TwoInstances, TheConverseToolReachesAnotherMacsBrekAndProject) {
    const auto boss = session_log::insert_tmux_session("boss", "local", std::nullopt, "/work/desk");
    // A mirror row of an agent running on studio: studio still answers for itself, having its own Brek.
    const auto mirror = session_log::insert_tmux_session("eng", "studio", std::nullopt, "/work/shop");
    ASSERT_TRUE(boss && mirror);
    sql(fmt::format("UPDATE tmux_sessions SET agent_kind = 'claude' WHERE id = {}", *mirror));
    auto brek = session_tools::tool_converse(json{{"session", "brek@Studio"}, {"message", "hi Brek"}},
                                             session_tools::Caller::session(*boss));
    ASSERT_TRUE(brek) << brek.error().message;
    const json answer = json::parse(*brek);
    EXPECT_EQ(answer["target"]["tmux_name"], "brek");
    EXPECT_EQ(answer["address"], "brek@studio");
    // A machine that studio's Brek manages is answered there, and the answer says so.
    auto via = session_tools::tool_converse(json{{"session", "brek@pi"}, {"message", "hi pi"}},
                                            session_tools::Caller::session(*boss));
    ASSERT_TRUE(via) << via.error().message;
    EXPECT_EQ(json::parse(*via)["note"], "pi has no Brek of its own; answered by studio");
    auto project = session_tools::tool_converse(
        json{{"session", fmt::format("P{}@studio", m_peer["project"].get<int64_t>())}, {"message", "hi lead"}},
        session_tools::Caller::session(*boss));
    ASSERT_TRUE(project) << project.error().message;
    EXPECT_EQ(json::parse(*project)["target"]["tmux_name"], "lead");
    // The stored message carries the reply address back to the sender's session here.
    const auto sent = m_node->envelopes();
    const json relay = json::parse(*base64::decode(sent.back()["payload"]["http"]["body_b64"].get<std::string>()));
    EXPECT_EQ(relay["params"]["arguments"]["relay"]["home"], "desk");
    EXPECT_EQ(relay["params"]["arguments"]["relay"]["home_id"], *boss);
}

TEST_F(TwoInstances, ASpawnHandedToThePeersBrekIsJudgedThereAsFromThisFleet) {
    EXPECT_EQ(hub_relay::spawn_peer_for(" studio "), "studio");
    EXPECT_FALSE(hub_relay::spawn_peer_for("local"));
    EXPECT_FALSE(hub_relay::spawn_peer_for("nas"));  // configured or not, not in the fleet
    session_log::TmuxSessionRecord me = sender();
    me.project_id = 3;
    // The peer's delegate tool takes the hand-over (the origin is a fleet peer) and answers for its own folders.
    auto answer = hub_relay::delegate_on_peer(
        "studio", json{{"session", "fix"}, {"task", "t"}, {"cwd", "/no/such/folder"}, {"machine_id", "studio"}}, me, false);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("cwd '/no/such/folder' is not a known project on 'local'"), std::string::npos)
        << answer.error().message;
    const json sent = json::parse(*base64::decode(m_node->envelopes().back()["payload"]["http"]["body_b64"].get<std::string>()));
    EXPECT_EQ(sent["params"]["name"], "delegate");
    EXPECT_FALSE(sent["params"]["arguments"].contains("machine_id"));
    EXPECT_EQ(sent["params"]["arguments"]["relay_spawn"]["home"], "desk");
    EXPECT_EQ(sent["params"]["arguments"]["relay_spawn"]["home_id"], 7);
}

TEST_F(TwoInstances, TheReceivingMacTakesTheOriginOnlyFromWhoCalls) {
    const json relay = {{"message", "from nowhere"},
                        {"relay", {{"to_id", m_peer["eng"]}, {"from_session", "x"}, {"home", "desk"}, {"home_id", 1}}}};
    // Without a header a relay object proves nothing, whatever origin the arguments claim.
    json claimed = relay;
    claimed["origin_machine"] = "desk";
    auto refused = post_converse(claimed, "");
    EXPECT_EQ(refused["result"]["isError"], true);
    EXPECT_EQ(refused["result"]["content"][0]["text"], "a relayed message must come from another Mac's Brek in this fleet");
    // A Mac outside the fleet, and a claim to be the receiving Mac itself, are refused.
    for (const char* origin : {"intruder", "studio", "local"}) {
        auto r = post_converse(relay, fmt::format("X-Brek-Origin-Machine: {}\r\n", origin));
        EXPECT_EQ(r["result"]["isError"], true) << origin;
    }
    // Tools that act on that Mac refuse a relayed caller.
    const json call = {{"id", 2},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", "interrupt_session"}, {"arguments", {{"session_id", m_peer["eng"]}}}}}};
    auto mac = json::parse(
        brek::testing::http_post(peer_port(), "/mcp", call.dump(), "X-Brek-Origin-Machine: desk\r\n").body, nullptr, false);
    EXPECT_EQ(mac["result"]["isError"], true);
    EXPECT_NE(mac["result"]["content"][0]["text"].get<std::string>().find("refused for a caller on 'desk'"),
              std::string::npos);
    EXPECT_EQ(peer_inbox_rows("from nowhere"), 0);

    // A spawn handed over by a Mac outside the fleet, or by nobody, is refused before anything starts.
    const json spawn = {{"id", 3},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params",
                         {{"name", "delegate"},
                          {"arguments",
                           {{"session", "fix"}, {"task", "t"}, {"cwd", "/work/shop"}, {"relay_spawn", {{"home", "x"}}}}}}}};
    for (const std::string header : {"X-Brek-Origin-Machine: intruder\r\n", ""}) {
        auto r = json::parse(brek::testing::http_post(peer_port(), "/mcp", spawn.dump(), header).body, nullptr, false);
        EXPECT_EQ(r["result"]["isError"], true) << header;
        EXPECT_EQ(r["result"]["content"][0]["text"], "a relayed spawn must come from another Mac's Brek in this fleet");
    }
}

TEST_F(TwoInstances, AVoiceLineIsCarriedToTheMacThatHoldsTheVoiceAndSpokenThereAsItsCaller) {
    // Desk's Manager; desk's own bridge says the voice is on studio.
    const auto boss = session_log::insert_tmux_session("boss", "local", std::nullopt, "/work/desk");
    const auto stranger = session_log::insert_tmux_session("stranger", "local", std::nullopt, "/work/desk");
    ASSERT_TRUE(boss && stranger);
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager', tmux_native_id = '{}', tmux_created_at = {} "
                    "WHERE id = {}",
                    kDeskNative, kDeskCreated, *boss));
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager', tmux_native_id = '$78', tmux_created_at = 1800000078 "
                    "WHERE id = {}",
                    *stranger));
    brek::testing::VoiceBridgeStandin here;
    here.script("GET /floor", 200, R"({"mode":true,"owner":"studio/$1@1","voice_machine":"studio"})");
    ::setenv("BREK_VOICE_BRIDGE_URL", here.url().c_str(), 1);
    hub_relay::install_voice_link();
    voice_tool::VoiceCaller caller;
    caller.session_id = *boss;
    caller.proven = true;

    auto said = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "hello from desk"}});
    ASSERT_TRUE(said) << said.error().message;
    EXPECT_EQ(json::parse(*said)["status"], "speaking");
    EXPECT_TRUE(here.seen_at("/speak").empty()) << "nothing plays on desk";
    auto lines = spoken_on_peer();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "hello from desk");
    EXPECT_EQ(lines[0]["owner"], fmt::format("id:{}", m_peer["voice_owner"].get<int64_t>()))
        << "studio speaks as its own row of desk's Manager";
    EXPECT_EQ(lines[0]["origin"], fmt::format("desk/id:{}", *boss));
    const json headers = m_node->envelopes().back()["payload"]["http"]["headers"];
    EXPECT_EQ(headers[1], json::array({"X-Brek-Owner-Ref", fmt::format("desk/{}@{}", kDeskNative, kDeskCreated)}));

    // A session studio does not list: studio's refusal is the tool's error, and nothing plays.
    caller.session_id = *stranger;
    auto refused = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "who am I"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("the voice is on studio, and studio has no open session for you "
                                                    "(desk/$78@1800000078)"))
        << refused.error().message;

    // The owner reference counts only when studio's fleet node brought the call:
    // not from a process that merely names a Mac, nor written into the arguments.
    const std::string ref = fmt::format("desk/{}@{}", kDeskNative, kDeskCreated);
    for (const auto& [arguments, headers] :
         {std::pair{json{{"action", "speak"}, {"text", "claimed"}},
                    fmt::format("X-Brek-Origin-Machine: desk\r\nX-Brek-Owner-Ref: {}\r\n", ref)},
          std::pair{json{{"action", "speak"}, {"text", "claimed"}, {"owner_ref", ref}},
                    std::string("X-Brek-Origin-Machine: desk\r\n")}}) {
        const json r = post_voice(arguments, headers);
        EXPECT_EQ(r["result"]["isError"], true) << r.dump();
        EXPECT_EQ(r["result"]["content"][0]["text"], "voice requires the caller's session identity") << r.dump();
    }
    // Brought by the node, a reference still speaks only for a session of the
    // Mac it comes from, never for one of studio's own.
    for (const char* own : {"studio/$1@1700000001", "studio/id:1", "local/id:1", "$1@1700000001"}) {
        auto r = hub_relay::carry_tool_call("studio", std::nullopt, "voice", json{{"action", "speak"}, {"text", "x"}},
                                            own, 20);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->is_error) << own;
        EXPECT_EQ(r->text, "voice requires the caller's session identity") << own;
    }
    EXPECT_EQ(spoken_on_peer().size(), 1u);

    // With no way to studio at all, the call fails as not carried.
    m_node->set_mode(FleetNodeStandin::Mode::Refuse);
    caller.session_id = *boss;
    auto cut = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "anyone?"}});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "voice is on studio; carrying the call there failed: could not reach studio: fleet: "
                                   "no session with that peer; no ssh route");
    ::unsetenv("BREK_VOICE_BRIDGE_URL");
}

TEST_F(TwoInstances, BrekMessagesToAnEngineerOnAnotherMacGoThroughItsManager) {
    // Brek here, and this Mac's mirror rows of studio's project: its Manager and its engineer.
    auto data = paths::app_support_dir();
    ASSERT_TRUE(data);
    const auto brek = session_log::insert_tmux_session("brek", "local", std::nullopt, (*data / "manager").string());
    const auto lead = session_log::insert_tmux_session("lead", "studio", std::nullopt, "/work/shop");
    const auto eng = session_log::insert_tmux_session("eng", "studio", std::nullopt, "/work/shop");
    ASSERT_TRUE(brek && lead && eng);
    sql(fmt::format("UPDATE tmux_sessions SET role = 'manager' WHERE id IN ({}, {})", *brek, *lead));
    write_file(*data / "config.json", R"({"machines":[{"id":"studio","label":"Studio"}]})");
    const std::string address = fmt::format("relay:studio/{}", m_peer["eng"].get<int64_t>());
    auto held = session_tools::tool_converse(json{{"session", address}, {"message", "fix it"}},
                                             session_tools::Caller::session(*brek));
    ASSERT_FALSE(held);
    const int64_t project = *(**session_log::load_session(*lead)).project_id;
    EXPECT_TRUE(held.error().message.starts_with(
        fmt::format("P{} has a live Manager (lead, session {}), so Brek talks to the Manager", project, *lead)))
        << held.error().message;
    EXPECT_NE(held.error().message.find("not to its engineer 'eng'"), std::string::npos) << held.error().message;
    EXPECT_EQ(peer_inbox_rows("fix it"), 0);
    auto tagged = session_tools::tool_converse(
        json{{"session", address}, {"message", "fix it"}, {"direct", "Urgent"}, {"why", "prod is down"}},
        session_tools::Caller::session(*brek));
    ASSERT_TRUE(tagged) << tagged.error().message;
    EXPECT_EQ(peer_inbox_rows("[direct: emergency: prod is down] fix it"), 1);
    // Anyone but Brek is not held.
    const auto other = session_log::insert_tmux_session("other", "local", std::nullopt, "/work/else");
    ASSERT_TRUE(other);
    EXPECT_TRUE(session_tools::tool_converse(json{{"session", address}, {"message", "hello"}},
                                             session_tools::Caller::session(*other)));
}

TEST_F(TwoInstances, PeersAreProbedOnceAndAskedTogetherWithABackOff) {
    EXPECT_TRUE(hub_relay::peer_runs_brek("studio"));
    const size_t probes = m_node->envelopes().size();
    EXPECT_TRUE(hub_relay::peer_runs_brek("studio"));  // cached
    EXPECT_EQ(m_node->envelopes().size(), probes);

    auto answers = hub_relay::ask_peer_breks("machine_status", json{{"scope", "fleet"}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "studio");
    ASSERT_TRUE(answers[0].second) << answers[0].second.error().message;
    EXPECT_TRUE(answers[0].second->is_object());
    EXPECT_EQ(m_node->envelopes().back()["payload"]["http"]["body_b64"].is_string(), true);

    // The machine_status tool: this Mac's reading with studio's beside it, as studio read its own.
    const json status = json::parse(*session_tools::tool_machine_status(json::object()));
    EXPECT_EQ(status["machine"], "desk");
    EXPECT_TRUE(status.contains("thresholds"));
    ASSERT_EQ(status["other_machines"].size(), 1u) << status.dump();
    const json& studio = status["other_machines"][0];
    EXPECT_EQ(studio["machine"], "studio");
    EXPECT_TRUE(studio["level"].is_string());
    EXPECT_TRUE(studio.contains("read_at"));
    EXPECT_FALSE(studio.contains("thresholds"));

    // A peer dying mid-call: one error text, then a back-off during which it is not asked.
    m_node->set_mode(FleetNodeStandin::Mode::Close);
    auto failed = hub_relay::ask_peer_breks("machine_status", json::object());
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_FALSE(failed[0].second);
    EXPECT_EQ(failed[0].second.error().message, R"(could not reach studio: fleet: the node answered ""; no ssh route)");
    const size_t asked = m_node->envelopes().size();
    auto held = hub_relay::ask_peer_breks("machine_status", json::object());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].second.error().message, "did not answer a moment ago; asked again after its backoff");
    EXPECT_EQ(m_node->envelopes().size(), asked);
    const auto until = hub_relay::detail::status_backoff("studio");
    ASSERT_TRUE(until);
    EXPECT_EQ(hub_relay::detail::status_backoff("studio"), until);  // not extended by the held ask
    // Once the back-off has run out, the next answer clears it.
    hub_relay::detail::expire_backoffs();
    m_node->set_mode(FleetNodeStandin::Mode::Link);
    auto back = hub_relay::ask_peer_breks("machine_status", json::object());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].second);
    EXPECT_FALSE(hub_relay::detail::status_backoff("studio"));
    // An older build that lacks the tool is left alone for ten minutes.
    auto old_build = hub_relay::ask_peer_breks("no_such_tool", json::object());
    ASSERT_EQ(old_build.size(), 1u);
    EXPECT_NE(old_build[0].second.error().message.find("Unknown tool"), std::string::npos);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(*hub_relay::detail::status_backoff("studio") - now, 600, 5);

    // A node that serves no tool server there: the peer runs no Brek and is left out.
    hub_relay::detail::reset();
    m_node->set_mode(FleetNodeStandin::Mode::OmitStatus);
    EXPECT_FALSE(hub_relay::peer_runs_brek("studio"));
    EXPECT_TRUE(hub_relay::ask_peer_breks("machine_status", json::object()).empty());
    EXPECT_EQ(json::parse(*session_tools::tool_machine_status(json::object()))["other_machines"],
              json::parse(R"([{"level":"unknown","machine":"studio",
                               "note":"no Brek of its own, so nothing reads its memory, swap and disk"}])"));
    EXPECT_FALSE(hub_relay::spawn_peer_for("studio"));
    EXPECT_EQ(hub_relay::spawn_peer_with(" studio "), "studio");
}

TEST_F(TwoInstances, TranscriptPagesAndSessionProbesComeFromTheSessionsOwnMac) {
    session_log::TmuxSessionRecord far;
    far.id = 1;
    far.tmux_name = "eng";
    far.machine_id = "studio";
    auto page = hub_relay::peer_transcript_page(far, 0, 0, 0);
    ASSERT_TRUE(page);
    EXPECT_TRUE((*page)["entries"].is_array());
    EXPECT_EQ((*page)["session_id"], m_peer["eng"]);
    auto probe = hub_relay::probe_target("studio", m_peer["lead"].get<int64_t>());
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["tmux_name"], "lead");
    EXPECT_EQ((*probe)["role"], "manager");

    far.tmux_name = "nobody";
    EXPECT_FALSE(hub_relay::peer_transcript_page(far, 10, 0, 0));
    // That failure holds the machine back: the next page is read here without asking.
    const size_t asked = m_node->envelopes().size();
    far.tmux_name = "eng";
    EXPECT_FALSE(hub_relay::peer_transcript_page(far, 10, 0, 0));
    EXPECT_EQ(m_node->envelopes().size(), asked);
    far.machine_id = " local ";
    EXPECT_FALSE(hub_relay::peer_transcript_page(far, 10, 0, 0));
}

TEST_F(TwoInstances, WithTheNodeGoneCallsGoOverSshAndCurl) {
    std::string why;
    auto sshd = brek::testing::SshdFixture::start(m_dir / "sshd", {}, &why);
    if (!sshd) GTEST_SKIP() << "sshd cannot start: " << why;
    std::ofstream(m_dir / ".brek" / "known_hosts") << sshd->known_hosts_lines({"127.0.0.1"});
    auto data = paths::app_support_dir();
    ASSERT_TRUE(data);
    const json machine = {{"id", "studio"},
                          {"host", "127.0.0.1"},
                          {"user", sshd->user()},
                          {"port", sshd->port()},
                          {"identityFile", sshd->client_key().string()}};
    write_file(*data / "config.json", json{{"machines", json::array({machine})}}.dump());
    hub_relay::detail::set_peer_mcp_port(peer_port());
    m_node.reset();  // desk's fleet node is gone

    auto sent = hub_relay::send_to_address({"studio", m_peer["eng"].get<int64_t>()}, sender(), "over ssh", std::nullopt);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(json::parse(*sent)["target"]["tmux_name"], "eng");
    EXPECT_EQ(peer_inbox_rows("over ssh"), 1);
    // A voice call goes over ssh too, but curl under sshd is not the fleet node:
    // studio does not take its owner reference, and answers as for no caller.
    const auto route = mesh::resolve_machine_for_mesh("studio");
    auto voice = hub_relay::carry_tool_call("studio", route, "voice", json{{"action", "speak"}, {"text", "x"}},
                                            fmt::format("desk/{}@{}", kDeskNative, kDeskCreated), 20);
    ASSERT_TRUE(voice) << voice.error().message;
    EXPECT_TRUE(voice->is_error);
    EXPECT_EQ(voice->text, "voice requires the caller's session identity");
    EXPECT_TRUE(spoken_on_peer().empty());
    auto forged = hub_relay::carry_tool_call("studio", route, "voice", json{{"action", "speak"}},
                                             "desk/$1@1\r\nX-Brek-Session-Id: 1", 20);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message, "an owner reference cannot hold control characters");

    // The ssh path's own failure keeps the fleet's error beside it.
    hub_relay::detail::set_peer_mcp_port(brek::testing::free_loopback_port());
    auto refused = hub_relay::send_to_address({"studio", m_peer["eng"].get<int64_t>()}, sender(), "x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("could not reach studio: fleet: this machine's fleet node is not "
                                                    "running"))
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("; ssh: "), std::string::npos) << refused.error().message;
}

TEST(HubRelay, SpawnsHandedToAPeerCarryWhoAskedAndNothingTheCallerClaims) {
    session_log::TmuxSessionRecord me;
    me.id = 12;
    me.tmux_name = "lead";
    me.project_id = 4;
    const json args = {{"session", "fix"}, {"task", "t"}, {"machine_id", "studio"}, {"from_session_id", 99},
                       {"origin_machine", "x"}, {"relay_spawn", {{"home", "evil"}}}};
    const json out = hub_relay::peer_spawn_args(args, std::string("desk"), me, true);
    EXPECT_EQ(out, json::parse(R"({"relay_spawn":{"from_session":"lead","home":"desk","home_id":12,"is_manager":true,
        "project_id":4},"session":"fix","task":"t"})"));
    EXPECT_EQ(hub_relay::peer_spawn_args(args, std::nullopt, std::nullopt, false)["relay_spawn"],
              json::parse(R"({"from_session":"","home":null,"home_id":null,"is_manager":false,"project_id":null})"));
    EXPECT_EQ(hub_relay::peer_spawn_args(json("x"), std::nullopt, std::nullopt, false), json("x"));

    EXPECT_EQ(hub_relay::peer_session_id("Started 'fix' (session_id 57, on studio)"), 57);
    for (const char* none : {"(session_id x", "(session_id 0)", "no id", "(session_id 99999999999999999999)"})
        EXPECT_FALSE(hub_relay::peer_session_id(none)) << none;

    session_snapshot::SessionTranscriptPage page;
    page.entries.push_back({"mesh_in", 12.5, "hi", std::nullopt});
    page.has_more = true;
    page.next_before_ts = 12.5;
    EXPECT_EQ(hub_relay::page_json(page).dump(),
              R"({"entries":[{"content":"hi","source":"mesh_in","timestamp":12.5}],"has_more":true,"next_before_ts":12.5})");
    page.next_before_ts = std::nan("");
    EXPECT_TRUE(hub_relay::page_json(page)["next_before_ts"].is_null());
}
