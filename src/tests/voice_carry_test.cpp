// The carry to another Mac with a real second core: the test binary run again
// with a home of its own as the machine "beta", holding the voice in its own
// bridge and taking carried tool calls on its fleet entry.

#include "voice_tool/voice_tool.h"

#include "base/paths.h"
#include "bridge/bridge.h"
#include "http_server/http_server.h"
#include "process.h"
#include "session_log/records.h"

#include "registry_fixture.h"
#include "support/voice_bridge_calls_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace brek;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecondCore = "BREK_TEST_SECOND_CORE";
constexpr int64_t kNative = 4;
constexpr int64_t kCreated = 1700000000;

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(VoiceCarryChild, DISABLED_SecondCore) {
    const char* dir_env = std::getenv(kSecondCore);
    if (!dir_env) GTEST_SKIP() << "runs only as the second core of the carry test";
    const fs::path dir = dir_env;
    auto fail_out = [&](const std::string& why) {
        std::ofstream(dir / "child-error") << why;
        ::_exit(3);
    };
    const fs::path home = paths::home();
    fs::create_directories(home / ".brek/fleet/state/fleet");
    std::ofstream(home / ".brek/fleet/state/fleet/self.json") << R"({"name":"beta"})";

    auto conn = session_log::open_db();
    if (!conn) fail_out(conn.error().message);
    (void)conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                     "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)");
    if (!session_log::shared_rw()) fail_out("no shared connection");
    // Beta's own session first, so that alpha's session has another id here.
    (void)session_log::insert_tmux_session("beta-own", "local", std::nullopt, "/work/b");
    auto mirror = session_log::insert_tmux_session("boss", "alpha", std::nullopt, "/work/shop");
    if (!mirror) fail_out(mirror.error().message);
    (void)conn->exec(fmt::format("UPDATE tmux_sessions SET tmux_native_id = '${}', tmux_created_at = {} WHERE id = {}",
                                 kNative, kCreated, *mirror));

    voice_bridge::Options options;
    options.machine_name = "beta";
    options.host.speak = [dir](const std::string& owner, const std::string& text, const std::optional<std::string>& origin) {
        std::ofstream(dir / "spoken.jsonl", std::ios::app)
            << json{{"owner", owner}, {"text", text}, {"origin", origin ? json(*origin) : json()}}.dump() << "\n";
    };
    auto bridge = voice_bridge::Bridge::start(std::move(options));
    if (!bridge) fail_out(bridge.error().message);
    (*bridge)->set_mode(true);
    (*bridge)->grant(fmt::format("id:{}", *mirror));
    ::setenv("BREK_VOICE_BRIDGE_URL", (*bridge)->url().c_str(), 1);

    http_server::Options entry;
    entry.name = "fleet-entry";
    auto server = http_server::Server::start(entry, [](const http_server::Request& r) {
        if (r.method != "POST" || r.target != "/fleet/mcp") return http_server::Response::json(404, "{}");
        auto answer = voice_tool::handle_carried_call(r.body, r.header("X-Brek-Origin-Machine").value_or(""),
                                                      r.header("X-Brek-Owner-Ref").value_or(""));
        return http_server::Response::json(200, answer.value_or("{}"));
    });
    if (!server) fail_out(server.error().message);
    std::ofstream(dir / "port.tmp") << (*server)->port();
    fs::rename(dir / "port.tmp", dir / "port");
    for (int i = 0; i < 1200 && !fs::exists(dir / "stop"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*server)->stop();
    (*bridge)->stop();
    ::_exit(0);
}

class VoiceSecondCore : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_dir = paths::home() / "second-core";
        fs::create_directories(m_dir / "home");
        process::Command c(fs::read_symlink("/proc/self/exe").string());
        const std::string home = (m_dir / "home").string();
        c.arg("--gtest_filter=VoiceCarryChild.DISABLED_SecondCore")
            .arg("--gtest_also_run_disabled_tests")
            .env(kSecondCore, m_dir.string())
            .env("HOME", home)
            .env("XDG_DATA_HOME", home + "/.local/share")
            .env("XDG_CONFIG_HOME", home + "/.config")
            .env("XDG_CACHE_HOME", home + "/.cache")
            .env("XDG_STATE_HOME", home + "/.local/state");
        auto pid = process::spawn(c, {-1, -1, -1});
        ASSERT_TRUE(pid) << pid.error();
        m_pid = *pid;
        for (int i = 0; i < 600 && !fs::exists(m_dir / "port") && !fs::exists(m_dir / "child-error"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(fs::exists(m_dir / "child-error")) << read_text(m_dir / "child-error").value_or("");
        auto port = read_text(m_dir / "port");
        ASSERT_TRUE(port) << "the second core did not start";
        m_entry = "http://127.0.0.1:" + *port + "/fleet/mcp";

        ::setenv("BREK_VOICE_BRIDGE_URL", m_bridge.url().c_str(), 1);
        m_bridge.script("GET /floor", 200, R"({"mode":true,"owner":"beta/$9@1","voice_machine":"beta"})");
        voice_tool::FleetLink link;
        link.self_name = [] { return std::optional<std::string>("alpha"); };
        link.call_tool_on = [entry = m_entry](const std::string& machine, const std::string& tool, const json& arguments,
                                              const std::string& origin_ref, std::chrono::seconds limit) {
            EXPECT_EQ(machine, "beta");
            return voice_tool::post_tool_call(entry, "alpha", tool, arguments, origin_ref, limit);
        };
        voice_tool::fleet_link_hook().set(link);
    }
    void TearDown() override {
        std::ofstream(m_dir / "stop") << "";
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        RegistryTest::TearDown();
    }
    int64_t session(const std::string& name, int64_t native, int64_t created) {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, "/work/shop");
        EXPECT_TRUE(id);
        sql(fmt::format("UPDATE tmux_sessions SET role = 'manager', tmux_native_id = '${}', tmux_created_at = {} "
                        "WHERE id = {}",
                        native, created, *id));
        return *id;
    }
    std::vector<json> spoken() {
        std::vector<json> out;
        std::ifstream in(m_dir / "spoken.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    fs::path m_dir;
    pid_t m_pid = -1;
    std::string m_entry;
    brek::testing::VoiceBridgeStandin m_bridge;
};

TEST_F(VoiceSecondCore, SpeakIsCarriedToTheMacThatHoldsTheVoiceAndPlaysThere) {
    // Ids differ between the machines: alpha's session is not beta's id 1.
    (void)session_log::insert_tmux_session("x1", "local", std::nullopt, "/work/x");
    (void)session_log::insert_tmux_session("x2", "local", std::nullopt, "/work/x");
    const int64_t mgr = session("boss", kNative, kCreated);
    voice_tool::VoiceCaller caller;
    caller.session_id = mgr;
    caller.proven = true;

    auto r = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "hello from alpha"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, R"({"status":"speaking"})");
    EXPECT_TRUE(m_bridge.seen_at("/speak").empty()) << "nothing plays on alpha";
    const auto lines = spoken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "hello from alpha");
    EXPECT_EQ(lines[0]["owner"], "id:2") << "beta speaks as its own row of alpha's session";
    EXPECT_EQ(lines[0]["origin"], fmt::format("alpha/id:{}", mgr));

    // A session beta does not know: beta's refusal comes back as the tool's error.
    const int64_t stranger = session("stranger", 5, kCreated + 1);
    caller.session_id = stranger;
    auto refused = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "who am I"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("session alpha/$5@{} is closed or unknown here", kCreated + 1));
    EXPECT_EQ(spoken().size(), 1u);
}
