// The tool server through the flat interface: requests in and answers out as
// the app's front door and components use them, and the callback registrations.

#include "brek.h"
#include "tests/home_fixture.h"
#include "tests/http_probe.h"
#include "source_tree.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class McpFlatTest : public ::testing::Test {
protected:
    void TearDown() override {
        brek_mcp_server_stop();
        brek_set_human_gate_fn(nullptr);
        brek_set_speak_fn(nullptr);
        brek_set_session_renamed_fn(nullptr);
    }
    brek::testing::TestHome m_home;
};

std::string take(char* s) {
    if (!s) return "<null>";
    std::string out(s);
    brek_free_string(s);
    return out;
}

char* gate_answers(const char*, const char*) {
    const char* text = "{\"holder\":\"nobody\"}";
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
}

TEST_F(McpFlatTest, RequestsAnswersAndSilence) {
    EXPECT_EQ(take(brek_mcp_handle(R"({"jsonrpc":"2.0","id":7,"method":"ping"})")), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(take(brek_mcp_handle(R"({"jsonrpc":"2.0","method":"ping"})")), "<null>");
    EXPECT_EQ(take(brek_mcp_handle(nullptr)), "<null>");
    EXPECT_EQ(take(brek_mcp_handle("\xff")), "<null>");
    EXPECT_EQ(take(brek_mcp_handle_category(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "notes")),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(take(brek_mcp_handle_origin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", nullptr)),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// The listing agents get, with every layer's entries in, is the golden file
// byte for byte; chat channels add their two entries at 34 and 35 and move
// nothing else.
TEST_F(McpFlatTest, ListingMatchesTheGoldenFileWithChatChannelsOffAndOn) {
    const char* list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    ::unsetenv("BREK_CHAT_CHANNELS");
    const std::string off = take(brek_mcp_handle(list));
    const auto golden_path = brek::test::source_root() / "src" / "tests" / "data" / "mcp_tools_list.json";
    // BREK_UPDATE_GOLDEN=1 rewrites the file after a deliberate change to the catalogue.
    if (std::getenv("BREK_UPDATE_GOLDEN")) std::ofstream(golden_path) << off << "\n";
    std::ifstream in(golden_path);
    ASSERT_TRUE(in) << golden_path;
    std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(off, golden);

    ::setenv("BREK_CHAT_CHANNELS", "1", 1);
    const std::string on = take(brek_mcp_handle(list));
    ::unsetenv("BREK_CHAT_CHANNELS");
    auto off_tools = nlohmann::json::parse(off)["result"]["tools"];
    auto on_tools = nlohmann::json::parse(on)["result"]["tools"];
    ASSERT_EQ(off_tools.size(), 49u);
    ASSERT_EQ(on_tools.size(), 51u);
    EXPECT_EQ(on_tools[33]["name"], "whatsapp_send");
    EXPECT_EQ(on_tools[34]["name"], "chat_messages");
    for (size_t i = 0; const char* name : {"screen", "health", "notes"})
        EXPECT_EQ(on_tools[39 + i++]["name"], std::string(name));
    on_tools.erase(34);
    on_tools.erase(33);
    EXPECT_EQ(on_tools, off_tools);
}

TEST_F(McpFlatTest, NotesAnswerUnderBothNames) {
    auto call = [](const char* name, const char* arguments) {
        const std::string request = std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")") +
                                    name + R"(","arguments":)" + arguments + "}}";
        return nlohmann::json::parse(take(brek_mcp_handle(request.c_str())))["result"];
    };
    auto added = call("brek_notes", R"({"action":"add","title":"Groceries","text":"milk and bread"})");
    EXPECT_FALSE(added.value("isError", false)) << added.dump();
    auto listed = call("notes", R"({})");
    EXPECT_NE(listed["content"][0]["text"].get<std::string>().find("Groceries"), std::string::npos) << listed.dump();
    auto refused = call("notes", R"({"action":"Label"})");
    EXPECT_TRUE(refused.value("isError", false)) << refused.dump();
}

TEST_F(McpFlatTest, RegisteredHumanGateAnswersOverTheFrontDoor) {
    brek_set_human_gate_fn(&gate_answers);
    ASSERT_EQ(brek_mcp_server_start(0), 0);
    const uint16_t port = brek_mcp_server_port();
    ASSERT_NE(port, 0);
    auto a = brek::testing::http_post(
        port, "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"gate_status"}})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"holder\":\"nobody\"}","type":"text"}]}})");
    brek_mcp_server_stop();
    EXPECT_EQ(brek_mcp_server_port(), 0);
}

const char* s_gate_text = "";
char* gate_says(const char*, const char*) {
    char* out = static_cast<char*>(std::malloc(std::strlen(s_gate_text) + 1));
    std::strcpy(out, s_gate_text);
    return out;
}
std::vector<std::string> s_spoken;
int s_renamed = 0;

TEST_F(McpFlatTest, SpeechAndRenamesReachTheApp) {
    brek_set_human_gate_fn(&gate_says);
    brek_set_speak_fn([](const char* text) { s_spoken.emplace_back(text); });
    brek_set_session_renamed_fn([] { ++s_renamed; });
    ASSERT_EQ(brek_mcp_server_start(0), 0);
    const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"gate_status"}})";

    s_gate_text = "__SPEAK__:Build finished";
    auto spoken = brek::testing::http_post(brek_mcp_server_port(), "/mcp", call);
    EXPECT_EQ(spoken.body, R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Speaking: \"Build finished\"","type":"text"}]}})");
    EXPECT_EQ(s_spoken, (std::vector<std::string>{"Build finished"}));

    s_gate_text = R"({"named":true,"session_name":"voice pill fix"})";
    EXPECT_EQ(brek::testing::http_post(brek_mcp_server_port(), "/mcp", call).status, 200);
    EXPECT_EQ(s_renamed, 1);

    // Uninstalled, a marked answer is still confirmed and nothing is called.
    brek_set_speak_fn(nullptr);
    s_gate_text = "__SPEAK__:again";
    EXPECT_EQ(brek::testing::http_post(brek_mcp_server_port(), "/mcp", call).status, 200);
    EXPECT_EQ(s_spoken.size(), 1u);
}

// A front door in a process of its own: python3 loads this very library,
// registers a human gate (one that never answers, or one that answers at
// once) and starts the server, printing its port.
constexpr const char* kHost = R"(import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
hang = sys.argv[3] == "hang"
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
@ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
def gate(action, payload):
    if hang:
        open(sys.argv[4], "w").close()
        time.sleep(600)
    text = b'{"holder":"restarted"}\0'
    p = libc.malloc(len(text))
    ctypes.memmove(p, text, len(text))
    return p
lib.brek_set_human_gate_fn(gate)
lib.brek_mcp_server_start.argtypes = [ctypes.c_uint16]
lib.brek_mcp_server_port.restype = ctypes.c_uint16
if lib.brek_mcp_server_start(int(sys.argv[2])) != 0:
    sys.exit(2)
print(lib.brek_mcp_server_port(), flush=True)
time.sleep(600)
)";

class HostedServer {
public:
    HostedServer(const std::filesystem::path& script, uint16_t port, const char* mode, const std::filesystem::path& marker) {
        Dl_info info{};
        EXPECT_NE(::dladdr(reinterpret_cast<void*>(&brek_mcp_handle), &info), 0);
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string lib = info.dli_fname ? info.dli_fname : "", port_text = std::to_string(port);
        const std::string script_text = script.string(), marker_text = marker.string();
        std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script_text.c_str()),
                                   const_cast<char*>(lib.c_str()), const_cast<char*>(port_text.c_str()),
                                   const_cast<char*>(mode), const_cast<char*>(marker_text.c_str()), nullptr};
        EXPECT_EQ(::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        pollfd pfd{out[0], POLLIN, 0};
        char c = 0;
        while (::poll(&pfd, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        m_port = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    ~HostedServer() { kill(); }
    uint16_t port() const { return m_port; }
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

TEST_F(McpFlatTest, AServerKilledMidCallAndRestartedAnswersTheNextCall) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("mcp-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "host.py", marker = dir / "mid-call";
    std::ofstream(script) << kHost;
    const std::string call = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"gate_status"}})";

    HostedServer first(script, 0, "hang", marker);
    const uint16_t port = first.port();
    ASSERT_NE(port, 0);
    brek::testing::HttpAnswer cut;
    std::thread caller([&] { cut = brek::testing::http_post(port, "/mcp", call); });
    for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(marker));  // the call is inside the tool
    first.kill();
    caller.join();
    EXPECT_EQ(cut.status, 0);  // the caller sees the connection end without an answer

    HostedServer second(script, port, "answer", marker);
    ASSERT_EQ(second.port(), port);
    auto next = brek::testing::http_post(port, "/mcp", call);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"holder\":\"restarted\"}","type":"text"}]}})");
    std::filesystem::remove_all(dir);
}

}  // namespace
