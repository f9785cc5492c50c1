// The agent tool's native file and shell tools: limits, atomic writes, the
// ticket's write guard, the JSON-RPC answer, and forwarding to the real tool
// server's front door.

#include "harness_tools/harness_tools.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_http/mcp_http.h"

#include "tests/support/home_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brek::harness_tools {
namespace {

namespace fs = std::filesystem;
using namespace brek::testing;
using json = nlohmann::json;

ToolResult call(std::string_view name, json args) {
    return dispatch_native(name, args);
}

// Runs the test body in a working folder of its own and goes back afterwards.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : m_old(fs::current_path()) {
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~InFolder() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

TEST(HarnessTools, ReadLimitsAndDecoding) {
    const fs::path f = home_dir() / "f.txt";
    put(f, std::string(kTextLimit, 'a'));
    auto whole = call("read_file", {{"path", f.string()}});
    EXPECT_FALSE(whole.is_error);
    EXPECT_EQ(whole.text.size(), kTextLimit);
    put(f, std::string(kTextLimit + 1, 'a'));
    EXPECT_EQ(call("read_file", {{"path", f.string()}}).text,
              "read_file '" + f.string() + "': 2097153 bytes exceeds the 2097152-byte limit");

    put(f, "caf\xc3");
    auto bad = call("read_file", {{"path", f.string()}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.text.starts_with("read_file '" + f.string() + "': not valid UTF-8 (")) << bad.text;
    EXPECT_TRUE(bad.text.ends_with("); use read_binary"));
    EXPECT_EQ(call("read_binary", {{"path", f.string()}}).text, R"({"bytes":4,"data_base64":"Y2Fmww=="})");

    // Reading through a link reads its target; a folder is no file.
    put(home_dir() / "target", "hello");
    fs::create_symlink(home_dir() / "target", home_dir() / "link");
    EXPECT_EQ(call("read_file", {{"path", (home_dir() / "link").string()}}).text, "hello");
    EXPECT_EQ(call("read_file", {{"path", home_dir().string()}}).text,
              "read_file '" + home_dir().string() + "': not a regular file");
    EXPECT_EQ(call("read_file", json::object()).text, "missing string argument 'path'");
    EXPECT_EQ(call("read_file", {{"path", 3}}).text, "missing string argument 'path'");
    EXPECT_EQ(call("nope", json::object()).text, "unknown native tool 'nope'");
}

TEST(HarnessTools, WritesAreAtomicAndRefuseLinks) {
    InFolder here(home_dir() / "work");
    auto wrote = call("write_file", {{"path", "a/b/c.txt"}, {"content", "hello"}});
    EXPECT_FALSE(wrote.is_error) << wrote.text;
    EXPECT_EQ(wrote.text, "wrote 5 bytes to a/b/c.txt");
    EXPECT_EQ(slurp("a/b/c.txt"), "hello");

    put("secret", "x");
    ::chmod("secret", 0600);
    ASSERT_FALSE(call("write_file", {{"path", "secret"}, {"content", "yy"}}).is_error);
    struct stat st {};
    ::stat("secret", &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    put("real", "keep");
    fs::create_symlink("real", "alias");
    for (const auto& [tool, args] : std::vector<std::pair<const char*, json>>{
             {"write_file", {{"path", "alias"}, {"content", "x"}}},
             {"write_binary", {{"path", "alias"}, {"data_base64", "eA=="}}},
             {"edit_file", {{"path", "alias"}, {"old_string", "keep"}, {"new_string", "x"}}}}) {
        auto refused = call(tool, args);
        EXPECT_TRUE(refused.is_error);
        EXPECT_EQ(refused.text, std::string(tool) + " 'alias': refusing to replace a symbolic link");
    }
    EXPECT_EQ(slurp("real"), "keep");
    EXPECT_TRUE(fs::is_symlink("alias"));

    EXPECT_EQ(call("write_binary", {{"path", "b.bin"}, {"data_base64", "not base64!"}})
                  .text.rfind("write_binary 'b.bin': invalid base64 (", 0),
              0u);
    EXPECT_EQ(call("write_file", {{"path", "big"}, {"content", std::string(kTextLimit + 1, 'x')}}).text,
              "write_file 'big': 2097153 bytes exceeds the 2097152-byte limit");
    auto bin = call("write_binary", {{"path", "b.bin"}, {"data_base64", "AAEC/w=="}});
    EXPECT_EQ(bin.text, "wrote 4 bytes to b.bin");
    EXPECT_EQ(slurp("b.bin"), std::string("\x00\x01\x02\xff", 4));
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".brek-tmp-"), std::string::npos) << e.path();
}

TEST(HarnessTools, EditNeedsExactlyOneOccurrence) {
    const fs::path f = home_dir() / "e.txt";
    put(f, "one two one");
    const std::string p = f.string();
    EXPECT_EQ(call("edit_file", {{"path", p}, {"old_string", "one"}, {"new_string", "1"}}).text,
              "edit_file '" + p + "': old_string occurs 2 times \xE2\x80\x94 add context to make it unique");
    EXPECT_EQ(slurp(f), "one two one");
    EXPECT_EQ(call("edit_file", {{"path", p}, {"old_string", "three"}, {"new_string", "3"}}).text,
              "edit_file '" + p + "': old_string not found");
    EXPECT_EQ(call("edit_file", {{"path", p}, {"old_string", ""}, {"new_string", "3"}}).is_error, true);
    EXPECT_EQ(
        call("edit_file", {{"path", p}, {"old_string", "two"}, {"new_string", std::string(kTextLimit, 'x')}}).text,
        "edit_file '" + p + "': result exceeds the 2097152-byte limit");
    EXPECT_EQ(call("edit_file", {{"path", p}, {"old_string", "two"}}).text, "missing string argument 'new_string'");
    auto done = call("edit_file", {{"path", p}, {"old_string", "two"}, {"new_string", "2"}});
    EXPECT_EQ(done.text, "edited " + p + " (1 replacement)");
    EXPECT_EQ(slurp(f), "one 2 one");
}

TEST(HarnessTools, ShellResultsAndBounds) {
    struct Case {
        const char* command;
        std::string expect;
    };
    const Case cases[] = {
        {"exit 3", "exit=3\n"},
        {"kill -9 $$", "exit=-1\n"},
        {"printf a; printf b >&2", "exit=0\na\nb"},
        {"printf 'a\\n'; printf b >&2", "exit=0\na\nb"},
        {"printf '\\377'", "exit=0\n\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto r = call("run_shell", {{"command", c.command}});
        EXPECT_FALSE(r.is_error) << c.command;
        EXPECT_EQ(r.text, c.expect) << c.command;
    }
    // 20,000 bytes are cut at 16,384 plus the marker; a character across the cut goes whole.
    auto long_out = call("run_shell", {{"command", "head -c 20000 /dev/zero | tr '\\0' x"}});
    EXPECT_EQ(long_out.text, "exit=0\n" + std::string(kOutputLimit, 'x') + "\n\xE2\x80\xA6[truncated]");
    const std::string straddling = std::string(kOutputLimit - 1, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(truncate_utf8(straddling), std::string(kOutputLimit - 1, 'x') + "\n\xE2\x80\xA6[truncated]");

    // A command that outlives the limit is ended with its children, and the result says so.
    detail::set_shell_time_limit(std::chrono::milliseconds(300));
    const fs::path marker = home_dir() / "survived";
    auto slow = call("run_shell", {{"command", "(sleep 2; touch " + marker.string() + ") & sleep 30"}});
    EXPECT_FALSE(slow.is_error);
    EXPECT_TRUE(slow.text.starts_with("exit=-1\nrun_shell: stopped after the 0 s time limit")) << slow.text;
    ::sleep(3);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(HarnessTools, ListDir) {
    InFolder here(home_dir() / "listing");
    put("-la", "");
    put("visible.txt", "");
    auto dot = call("list_dir", json::object());
    EXPECT_FALSE(dot.is_error);
    EXPECT_NE(dot.text.find("visible.txt"), std::string::npos);
    // A name beginning with "-" is a path, not options.
    auto dash = call("list_dir", {{"path", "-la"}});
    EXPECT_FALSE(dash.is_error) << dash.text;
    auto missing = call("list_dir", {{"path", "nowhere"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(missing.text.starts_with("list_dir 'nowhere': ls: ")) << missing.text;
}

TEST(HarnessTools, TicketGuardAdmitsOnlyTheTicketsFiles) {
    InFolder here(home_dir() / "ticket");
    put("sibling.txt", "read me");
    const char* raw = " mine.txt , ";
    ::setenv("BREK_AGENT_FILES", raw, 1);
    EXPECT_FALSE(call("write_file", {{"path", "mine.txt"}, {"content", "ok"}}).is_error);
    EXPECT_FALSE(
        call("write_file", {{"path", (home_dir() / "ticket" / "mine.txt").string()}, {"content", "ok"}}).is_error);
    auto blocked = call("write_file", {{"path", "sibling.txt"}, {"content", "x"}});
    EXPECT_TRUE(blocked.is_error);
    EXPECT_EQ(blocked.text,
              "BLOCKED: write_file refused. 'sibling.txt' is outside this ticket's file(s):  mine.txt , . Do not work "
              "around this with run_shell or another tool. If the goal needs that file, stop now and reply with one "
              "line starting with BLOCKED that names the file the change belongs in.");
    EXPECT_TRUE(call("edit_file", {{"path", "sibling.txt"}, {"old_string", "read"}, {"new_string", "x"}})
                    .text.starts_with("BLOCKED: edit_file refused."));
    // A link in the ticket's folder to the allowed file is the allowed file; reading is never guarded.
    EXPECT_EQ(call("read_file", {{"path", "sibling.txt"}}).text, "read me");
    ::setenv("BREK_AGENT_FILES", " , ,", 1);
    EXPECT_FALSE(call("write_file", {{"path", "sibling.txt"}, {"content", "x"}}).is_error);
    ::unsetenv("BREK_AGENT_FILES");
}

TEST(HarnessTools, NativeResponseAnswersOnlyNativeCalls) {
    const std::string answer =
        *native_response(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file"}})");
    EXPECT_EQ(
        answer,
        R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"missing string argument 'path'","type":"text"}],"isError":true}})");
    EXPECT_FALSE(
        native_response(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_sessions"}})"));
    EXPECT_FALSE(native_response(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_FALSE(native_response("not json"));
    auto shell = json::parse(*native_response(
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"run_shell","arguments":{"command":"echo hi"}}})"));
    EXPECT_TRUE(shell["id"].is_null());
    EXPECT_EQ(shell["result"]["content"][0]["text"], "exit=0\nhi\n");
    EXPECT_EQ(shell["result"]["isError"], false);

    // The in-process handler answers everything else with the tool server's own handling.
    auto listed = json::parse(*agent_mcp_handler(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    EXPECT_FALSE(listed["result"]["tools"].empty());
    EXPECT_FALSE(agent_mcp_handler(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

// The application's tool server stands in with an echo of what reached it, so
// the test sees that the request went over the front door.
std::optional<std::string> echo(const std::string& request, const std::string&) {
    json req = json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.contains("id")) return std::nullopt;
    return json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"forwarded", true}}}}.dump();
}

TEST(HarnessTools, AppHandlerForwardsToTheToolServerAndFallsBackInProcess) {
    const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
    mcp_http::Options options;
    options.port = 0;
    options.handle = &echo;
    ASSERT_TRUE(mcp_http::start(options));
    detail::set_app_port(mcp_http::port());
    auto forwarded = json::parse(*app_mcp_handler(ping));
    EXPECT_EQ(forwarded["result"]["forwarded"], true);
    // Native calls never leave the process.
    auto native = json::parse(*app_mcp_handler(
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"run_shell","arguments":{"command":"exit 0"}}})"));
    EXPECT_EQ(native["result"]["content"][0]["text"], "exit=0\n");

    // The real handler behind the front door answers tools/list as in-process.
    mcp_http::stop();
    options.handle = nullptr;
    ASSERT_TRUE(mcp_http::start(options));
    detail::set_app_port(mcp_http::port());
    const std::string list = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";
    auto over_http = json::parse(*app_mcp_handler(list));
    auto in_process = json::parse(*mcp_handler::handle_request(list));
    EXPECT_EQ(over_http["result"]["tools"].size(), in_process["result"]["tools"].size());

    // With nothing listening the same request is answered here.
    const uint16_t gone = mcp_http::port();
    mcp_http::stop();
    detail::set_app_port(gone);
    auto local = json::parse(*app_mcp_handler(ping));
    EXPECT_EQ(local["id"], 3);
    EXPECT_TRUE(local.contains("result"));
    EXPECT_FALSE(local["result"].contains("forwarded"));
}

TEST(HarnessTools, DeliveryToolsCheck) {
    auto tool = [](const char* name, json schema = json::object()) {
        return json{{"name", name}, {"inputSchema", schema}};
    };
    const json good_converse = tool("converse", {{"properties", {{"message_id", {{"type", "string"}}}}}});
    struct Case {
        json tools;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {json::array({tool("search_sessions"), good_converse, tool("delivery_status"), tool("resolve_delivery")}),
         std::nullopt},
        {json::array({tool("search_sessions"), good_converse, tool("resolve_delivery")}),
         "agent MCP discovery is missing required delivery tool 'delivery_status'"},
        {json::array({tool("search_sessions"),
                      tool("converse", {{"properties", {{"message_id", {{"type", "integer"}}}}}}),
                      tool("delivery_status"), tool("resolve_delivery")}),
         "agent MCP converse schema lacks stable message_id"},
        {json::array({tool("search_sessions"), tool("converse", {{"properties", "x"}}), tool("delivery_status"),
                      tool("resolve_delivery")}),
         "agent MCP converse schema lacks stable message_id"},
        {json::object(), "agent MCP discovery is missing required delivery tool 'search_sessions'"},
    };
    for (const auto& c : cases) {
        auto r = validate_delivery_tools(c.tools);
        if (c.error) {
            ASSERT_FALSE(r) << c.tools;
            EXPECT_EQ(r.error().message, *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
}

TEST(HarnessTools, AgentBinaryLookup) {
    const fs::path bin = home_dir() / "bin" / "brek-agent";
    put(bin, "#!/bin/sh\n");
    ::setenv("BREK_AGENT_BIN", bin.c_str(), 1);
    EXPECT_EQ(resolve_agent_binary(), bin.string());
    ::setenv("BREK_AGENT_BIN", (home_dir() / "missing").c_str(), 1);
    const fs::path dev = home_dir() / "projects" / "brek-terminal" / "build" / "src" / "bin" / "brek-agent";
    auto none = resolve_agent_binary();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("brek-agent binary not found (set BREK_AGENT_BIN, or build it: "));
    put(dev, "#!/bin/sh\n");
    EXPECT_EQ(resolve_agent_binary(), dev.string());
    ::unsetenv("BREK_AGENT_BIN");
}

}  // namespace
}  // namespace brek::harness_tools
