// The tool server's request side: JSON-RPC answers as agents receive them, the
// dispatcher's gates and results, the catalogue, the call-context helpers and
// the application's callback slots.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/context.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/setup.h"
#include "mcp_handler/tools.h"
#include "session_log/db.h"
#include "base/text.h"
#include "session_log/records.h"
#include "support/source_tree.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;

json ask(const std::string& request) {
    auto out = handle_request(request);
    if (!out) return json("<no answer>");
    return json::parse(*out);
}

TEST(McpProtocol, HandshakePingAndUnknownMethods) {
    EXPECT_EQ(*handle_request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
              R"("serverInfo":{"name":"brek-terminal","version":"0.2.0"}}})");
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","method":"initialize"})")["id"], nullptr);
    EXPECT_EQ(*handle_request(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_FALSE(handle_request(R"({"jsonrpc":"2.0","method":"ping"})"));
    EXPECT_FALSE(handle_request(R"({"jsonrpc":"2.0","id":"x","method":"notifications/initialized"})"));
    EXPECT_EQ(*handle_request(R"({"jsonrpc":"2.0","id":1,"method":"tools/List"})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_FALSE(handle_request(R"({"jsonrpc":"2.0","method":"no/such"})"));
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":2,"method":5})")["error"]["code"], -32601);
}

TEST(McpProtocol, PingNamesThisMacInTheFleet) {
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const auto self = std::filesystem::path(std::getenv("HOME")) / ".brek/fleet/state/fleet/self.json";
    std::filesystem::create_directories(self.parent_path());
    for (const auto& [text, result] : std::vector<std::pair<std::string, json>>{
             {R"({"name":"mini","id":"x"})", {{"fleet_name", "mini"}}},
             {R"({"name":" mini "})", {{"fleet_name", " mini "}}},
             {R"({"name":""})", json::object()},
             {R"({"name":5})", json::object()},
             {"not json", json::object()}}) {
        std::ofstream(self) << text;
        EXPECT_EQ(ask(ping)["result"], result) << text;
    }
    std::filesystem::remove(self);
    EXPECT_EQ(*handle_request(ping), R"({"id":7,"jsonrpc":"2.0","result":{}})");
}

TEST(McpProtocol, UnreadableRequestsGetNoAnswer) {
    for (const char* text : {"", "not json", "[1,2]", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "42", "{"})
        EXPECT_FALSE(handle_request(text)) << text;
}

TEST(McpProtocol, IdsOfEveryJsonTypeComeBackUnchanged) {
    for (const char* id : {"0", "-3", "1.5", "\"abc\"", "{\"k\":[1,2]}", "[true,null]", "true", "null"}) {
        const std::string req = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
        EXPECT_EQ(ask(req)["id"], json::parse(id)) << id;
    }
}

TEST(McpProtocol, ChatChannelToolsFollowTheSwitchWithoutRestart) {
    ::unsetenv("BREK_CHAT_CHANNELS");
    EXPECT_FALSE(chat_channels_on());
    for (const char* v : {"true", "01", " 1"}) {
        ::setenv("BREK_CHAT_CHANNELS", v, 1);
        EXPECT_FALSE(chat_channels_on()) << v;
    }
    ::setenv("BREK_CHAT_CHANNELS", "1", 1);
    EXPECT_TRUE(chat_channels_on());
    ::unsetenv("BREK_CHAT_CHANNELS");
    std::filesystem::create_directories(std::string(std::getenv("HOME")) + "/.brek");
    std::ofstream(std::string(std::getenv("HOME")) + "/.brek/chat_channels.on");
    EXPECT_TRUE(chat_channels_on());

    EXPECT_TRUE(is_chat_channel_tool("whatsapp_send"));
    EXPECT_TRUE(is_chat_channel_tool("brek_chat_messages"));
    EXPECT_FALSE(is_chat_channel_tool("whatsapp_sendx"));
    EXPECT_FALSE(is_chat_channel_tool("brek_"));
    EXPECT_FALSE(is_chat_channel_tool("chat"));
}

TEST(McpDispatch, GatesAndUnknownNames) {
    ::unsetenv("BREK_CHAT_CHANNELS");
    auto call = [](const std::string& name) {
        json req = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", name}}}};
        return ask(req.dump())["result"];
    };
    const std::string off =
        "This tool is off: Brek's WhatsApp channel is switched off. BREK_CHAT_CHANNELS=1 or the file "
        "~/.brek/chat_channels.on turns it back on.";
    for (const char* name : {"whatsapp_send", "brek_whatsapp_send"}) {
        auto r = call(name);
        EXPECT_EQ(r["content"][0]["text"], off);
        EXPECT_EQ(r["isError"], true);
    }
    for (const char* name : {"converse ", "GATE_STATUS", "whatsapp_sendx", ""}) {
        auto r = call(name);
        EXPECT_EQ(r["content"][0]["text"], "Unknown tool: " + std::string(name));
        EXPECT_EQ(r["isError"], true);
    }
    // A call without an id still gets an answer.
    auto no_id = ask(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})");
    EXPECT_EQ(no_id["id"], nullptr);
    EXPECT_EQ(no_id["result"]["isError"], true);
}

TEST(McpDispatch, ToolResultShapes) {
    EXPECT_EQ(tool_result(true, "hi").dump(), R"({"content":[{"text":"hi","type":"text"}]})");
    EXPECT_EQ(tool_result(true, "__IMAGE_PNG__:").dump(), R"({"content":[{"data":"","mimeType":"image/png","type":"image"}]})");
    EXPECT_EQ(tool_result(true, "__IMAGE_PNG__:QUJD")["content"][0]["data"], "QUJD");
    EXPECT_EQ(tool_result(false, "__IMAGE_PNG__:x").dump(),
              R"({"content":[{"text":"__IMAGE_PNG__:x","type":"text"}],"isError":true})");
}

TEST(McpProtocol, RelayedCallsCarryTheirOrigin) {
    auto relayed = [](const std::string& req) { return json::parse(*with_origin(req, "mini")); };
    EXPECT_EQ(relayed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})")["params"]["arguments"],
              (json{{"origin_machine", "mini"}}));
    EXPECT_EQ(relayed(R"({"id":1,"method":"tools/call","params":{"arguments":{"origin_machine":"me","a":1}}})")["params"]
                     ["arguments"],
              (json{{"a", 1}, {"origin_machine", "mini"}}));
    EXPECT_EQ(relayed(R"({"id":1,"method":"tools/call","params":{"arguments":"text"}})")["params"]["arguments"], "text");
    EXPECT_FALSE(relayed(R"({"id":1,"method":"tools/list","params":{}})")["params"].contains("arguments"));
    EXPECT_FALSE(with_origin("junk", "mini"));
    EXPECT_FALSE(handle_request_with_origin("junk", "mini"));
    EXPECT_EQ(*handle_request_with_origin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ""),
              *handle_request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
}

// ---- tool table and call context ---------------------------------------------

TEST(McpTools, TableOrdersEntriesAndKeepsTheFirstClaim) {
    EXPECT_TRUE(tool_table().conflicts().empty());
    ToolTable t;
    t.entry(5, [] { return json{{"name", "five"}}; });
    t.entry(1, [] { return json{{"name", "one"}}; });
    t.entry(5, [] { return json{{"name", "other five"}}; });
    t.handler({"brek_a", "a"}, [](const CallContext&, const json&) -> Result<std::string> { return "first"; });
    t.handler({"a"}, [](const CallContext&, const json&) -> Result<std::string> { return "second"; });
    EXPECT_EQ(t.catalogue(), (std::vector<json>{{{"name", "one"}}, {{"name", "five"}}}));
    EXPECT_EQ(t.conflicts(),
              (std::vector<std::string>{"catalogue position 5 taken twice", "tool name 'a' taken twice"}));
    const RequestSource none;
    ASSERT_TRUE(t.find("a"));
    EXPECT_EQ(*(*t.find("a"))(CallContext("a", std::nullopt, none, ""), nullptr), "first");
    EXPECT_TRUE(t.find("brek_a"));
    EXPECT_FALSE(t.find("A"));
    EXPECT_FALSE(t.find("a "));
}

// What a probe handler saw of its call.
struct Seen {
    std::string tool;
    std::optional<int64_t> caller_id;
    std::optional<std::string> caller_tmux;
    bool proven = false;
    pid_t pid = 0;
    std::string category, origin;
    json arguments;
};

class McpCallContext : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("BREK_SESSION_ID");
        m_table.handler({"probe", "brek_probe"}, [this](const CallContext& call, const json& arguments) -> Result<std::string> {
            m_seen = Seen{std::string(call.tool()), call.caller_id(), std::nullopt, call.proven(), call.pid(),
                          std::string(call.category()), std::string(call.origin_machine()), arguments};
            if (call.caller()) m_seen->caller_tmux = call.caller()->tmux_name;
            return std::string("ok");
        });
        m_table.handler({"throws"}, [](const CallContext&, const json& arguments) -> Result<std::string> {
            return arguments.at("missing").get<std::string>();
        });
    }
    json call(const json& params, const RequestSource& source = {}) {
        return handle_tools_call(json(4), params, source, m_table)["result"];
    }
    ToolTable m_table;
    std::optional<Seen> m_seen;
};

TEST_F(McpCallContext, HandlersGetTheProvenCallerAndTheRelayingMac) {
    auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
    ASSERT_TRUE(id);
    // An id merged into this row on a relaunch reaches the row's own id.
    auto conn = session_log::open_db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (7001, " +
                           std::to_string(*id) + ", 0)"));
    RequestSource door;
    door.proven = true;
    door.pid = 4242;
    door.category = "notes";
    EXPECT_EQ(call({{"name", "brek_probe"}, {"arguments", {{"from_session_id", 7001}, {"x", 1}}}}, door)["content"][0]["text"],
              "ok");
    ASSERT_TRUE(m_seen);
    EXPECT_EQ(m_seen->tool, "brek_probe");
    EXPECT_EQ(m_seen->caller_id, *id);
    EXPECT_EQ(m_seen->caller_tmux, "api-1");
    EXPECT_TRUE(m_seen->proven);
    EXPECT_EQ(m_seen->pid, 4242);
    EXPECT_EQ(m_seen->category, "notes");
    EXPECT_EQ(m_seen->arguments, (json{{"from_session_id", 7001}, {"x", 1}}));  // as they came
    EXPECT_EQ(m_seen->origin, "");

    struct Case {
        json arguments;
        std::optional<int64_t> caller;
    };
    for (const auto& c : std::vector<Case>{{nullptr, std::nullopt},
                                           {json{{"from_session_id", "12"}}, std::nullopt},  // text is the handlers' to read
                                           {json{{"from_session_id", 1.5}}, std::nullopt},
                                           {json{{"from_session_id", -3}}, -3},
                                           {"text", std::nullopt}}) {
        m_seen.reset();
        json params = {{"name", "probe"}};
        if (!c.arguments.is_null()) params["arguments"] = c.arguments;
        call(params);
        ASSERT_TRUE(m_seen) << c.arguments;
        EXPECT_EQ(m_seen->caller_id, c.caller) << c.arguments;
        EXPECT_FALSE(m_seen->caller_tmux) << c.arguments;
        EXPECT_FALSE(m_seen->proven);
        EXPECT_EQ(m_seen->arguments, c.arguments);
    }

    // A call relayed for another Mac names it.
    m_seen.reset();
    auto parsed = json::parse(*with_origin(R"({"method":"tools/call","params":{"name":"probe"}})", "mini"));
    call(parsed["params"]);
    ASSERT_TRUE(m_seen);
    EXPECT_EQ(m_seen->origin, "mini");
}

TEST_F(McpCallContext, AHandlerThatThrowsFailsOnlyItsCall) {
    auto r = call({{"name", "throws"}, {"arguments", json::object()}});
    EXPECT_EQ(r["isError"], true);
    EXPECT_TRUE(r["content"][0]["text"].get<std::string>().starts_with("Tool throws failed: ")) << r;
    EXPECT_EQ(call({{"name", "probe"}})["content"][0]["text"], "ok");
}

TEST_F(McpCallContext, HooksSeeEveryCallAndAHelperMayOnlyUseItsManifest) {
    auto helper = session_log::insert_tmux_session("helper-1", "local", std::string("h"), std::string("/srv/helper"));
    ASSERT_TRUE(helper);
    std::vector<std::optional<int64_t>> calls;
    std::vector<int64_t> seeded;
    std::vector<std::string> gated;
    CALL_HOOKS.update([&](CallHooks& h) {
        h.on_tool_call = [&](std::optional<int64_t> caller, bool) { calls.push_back(caller); };
        h.seed_specialist = [&](const session_log::TmuxSessionRecord& row) { seeded.push_back(row.id); };
    });
    CALL_HOOKS.update([&](CallHooks& h) {
        h.helper_gate = [&](std::optional<std::string_view> project, std::string_view tool,
                            const json&) -> std::optional<std::string> {
            gated.push_back(std::string(project.value_or("<none>")) + " " + std::string(tool));
            if (project == "/srv/helper" && tool == "probe") return "helper h may not use probe";
            return std::nullopt;
        };
    });
    auto refused = call({{"name", "probe"}, {"arguments", {{"from_session_id", *helper}}}});
    EXPECT_EQ(refused["content"][0]["text"], "helper h may not use probe");
    EXPECT_EQ(refused["isError"], true);
    EXPECT_FALSE(m_seen);  // the handler never ran
    EXPECT_EQ(call({{"name", "brek_probe"}, {"arguments", {{"from_session_id", *helper}}}})["content"][0]["text"], "ok");
    // No row (unknown id, text id, no arguments): no seed and no gate, but the hand-over watch hears every call.
    call({{"name", "probe"}, {"arguments", {{"from_session_id", 999999}}}});
    call({{"name", "probe"}, {"arguments", {{"from_session_id", "12"}}}});
    call({{"name", "nope"}});
    EXPECT_EQ(calls, (std::vector<std::optional<int64_t>>{*helper, *helper, 999999, std::nullopt, std::nullopt}));
    EXPECT_EQ(seeded, (std::vector<int64_t>{*helper, *helper}));
    EXPECT_EQ(gated, (std::vector<std::string>{"/srv/helper probe", "/srv/helper brek_probe"}));
}

// ---- catalogue --------------------------------------------------------------

void expect_sorted_keys(const json& v, const std::string& where) {
    if (v.is_object()) {
        // nlohmann's objects are ordered maps; the written text must keep that order.
        std::string last;
        for (auto it = v.begin(); it != v.end(); ++it) {
            EXPECT_LT(last, it.key()) << where;
            last = it.key();
            expect_sorted_keys(it.value(), where + "." + it.key());
        }
    } else if (v.is_array()) {
        for (const auto& e : v) expect_sorted_keys(e, where);
    }
}

TEST(McpCatalogue, MessagingEntriesInOrderWithTheirSchemaForms) {
    ::unsetenv("BREK_CHAT_CHANNELS");
    auto listing = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const auto& tools = listing["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "converse",        "delivery_status",   "session_name",   "specialist",     "resolve_delivery",
                         "delegate",        "start_agent_session", "resume_session", "close_session", "rest_agents",
                         "await_human",     "resume",            "machine_status", "gate_status",    "notify_user",
                         "setup",
                         "search_projects", "new_project",       "search_sessions", "screenshot",    "browser",
                         "file_preview",    "document",          "transfer_file",  "mac_files",      "ltm",
                         "code_search",     "research",          "subagent",       "ocr_screenshot", "voice",
                         "session_control", "session_history",   "house_rule",     "handover",       "memory",
                         "interrupt_session", "journal",         "goals",          "schedule",       "inbox",
                         "mlx_server",      "mac",               "secret",         "web",            "app"}));
    // With chat channels on, the two WhatsApp entries stand in their places and nothing else moves.
    ::setenv("BREK_CHAT_CHANNELS", "1", 1);
    std::vector<std::string> with_channels;
    const json listing_on = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    for (const auto& t : listing_on["result"]["tools"]) with_channels.push_back(t["name"]);
    ::unsetenv("BREK_CHAT_CHANNELS");
    auto expected = names;
    const auto at = std::find(expected.begin(), expected.end(), "house_rule");
    expected.insert(at, {"whatsapp_send", "chat_messages"});
    EXPECT_EQ(with_channels, expected);
    std::map<std::string, json> by_name;
    for (const auto& t : tools) {
        EXPECT_EQ(t.size(), 3u);
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        by_name[t["name"]] = t;
        expect_sorted_keys(t, t["name"]);
    }
    EXPECT_EQ(by_name["converse"]["inputSchema"]["required"], json::array({"message"}));
    EXPECT_EQ(by_name["converse"]["inputSchema"]["properties"].size(), 11u);
    EXPECT_EQ(by_name["converse"]["inputSchema"]["properties"].begin().key(), "direct");
    EXPECT_FALSE(by_name["delivery_status"]["inputSchema"].contains("required"));
    EXPECT_FALSE(by_name["search_sessions"]["inputSchema"].contains("required"));
    EXPECT_EQ(by_name["interrupt_session"]["inputSchema"]["required"], json::array());
    EXPECT_EQ(by_name["resolve_delivery"]["inputSchema"]["required"], json::array({"inbox_id", "action"}));
    EXPECT_FALSE(by_name["resolve_delivery"]["inputSchema"]["properties"]["inbox_id"].contains("description"));
    EXPECT_FALSE(by_name["resolve_delivery"]["inputSchema"]["properties"]["action"].contains("description"));
    EXPECT_EQ(by_name["session_history"]["inputSchema"]["properties"]["id"]["type"], json::array({"integer", "string"}));
    EXPECT_EQ(by_name["converse"]["inputSchema"]["properties"]["direct"],
              by_name["interrupt_session"]["inputSchema"]["properties"]["direct"]);
    EXPECT_EQ(by_name["converse"]["inputSchema"]["properties"]["why"],
              by_name["interrupt_session"]["inputSchema"]["properties"]["why"]);

    // The forms the lifecycle and user entries promise.
    auto schema_of = [&](const char* name) { return by_name[name]["inputSchema"]; };
    for (const char* name : {"gate_status", "resume", "machine_status", "search_projects", "setup"})
        EXPECT_FALSE(schema_of(name).contains("required")) << name;
    EXPECT_EQ(schema_of("gate_status")["properties"], json::object());
    struct Required {
        const char* tool;
        json names;
    };
    for (const auto& r : std::vector<Required>{{"delegate", {"session", "task", "cwd"}},
                                               {"start_agent_session", {"session", "cwd"}},
                                               {"resume_session", {"session_id"}},
                                               {"close_session", {"session_id"}},
                                               {"rest_agents", {"action"}},
                                               {"session_control", {"verb"}},
                                               {"specialist", {"action"}},
                                               {"await_human", {"reason", "prompt"}},
                                               {"notify_user", {"title", "body"}},
                                               {"new_project", {"name"}},
                                               {"voice", {"action"}}})
        EXPECT_EQ(schema_of(r.tool)["required"], r.names) << r.tool;
    EXPECT_EQ(schema_of("delegate")["properties"]["goals"]["items"]["required"], json::array({"title", "done_when"}));
    EXPECT_EQ(schema_of("delegate")["properties"].size(), 11u);
    EXPECT_EQ(schema_of("delegate")["properties"]["agent"], schema_of("start_agent_session")["properties"]["agent"]);
    EXPECT_NE(schema_of("delegate")["properties"]["provider"], schema_of("start_agent_session")["properties"]["provider"]);
    EXPECT_EQ(schema_of("session_control")["properties"]["verb"]["enum"].size(), 39u);
    EXPECT_FALSE(schema_of("session_control")["properties"]["agent"].contains("enum"));
    EXPECT_EQ(schema_of("specialist")["properties"]["action"],
              (json{{"enum", {"preview", "create", "list", "delete"}}, {"type", "string"}}));
    EXPECT_EQ(schema_of("specialist")["properties"]["facts"]["items"], (json{{"type", "string"}}));
    for (const char* name : {"journal", "goals"}) EXPECT_EQ(schema_of(name)["required"], json::array()) << name;
    for (const char* name : {"ltm", "handover", "memory"}) EXPECT_EQ(schema_of(name)["required"], json::array({"action"})) << name;
    EXPECT_EQ(schema_of("memory")["properties"].size(), 30u);
    EXPECT_EQ(schema_of("journal")["properties"].size(), 15u);
    EXPECT_EQ(schema_of("goals")["properties"].size(), 20u);
    EXPECT_EQ(schema_of("goals")["properties"]["id"]["type"], json::array({"integer", "string"}));
    for (const char* bare : {"title", "done_when", "depends_on", "limits", "report_every_min", "status",
                             "include_closed", "from_session", "from_machine"})
        EXPECT_FALSE(schema_of("goals")["properties"][bare].contains("description")) << bare;
    EXPECT_EQ(schema_of("handover")["properties"]["since"]["type"], "number");
    EXPECT_FALSE(schema_of("journal")["properties"]["fields"].contains("properties"));
    EXPECT_EQ(schema_of("memory")["properties"]["parts"]["items"], (json{{"type", "object"}}));
    EXPECT_EQ(schema_of("subagent")["required"], json::array({"goal", "project"}));
    EXPECT_EQ(schema_of("code_search")["properties"]["queries"]["items"], (json{{"type", "string"}}));
    EXPECT_EQ(schema_of("research")["properties"]["tags"]["type"], "string");
    EXPECT_EQ(schema_of("screenshot")["properties"], json::object());
    for (const char* name : {"screenshot", "ocr_screenshot"}) EXPECT_FALSE(schema_of(name).contains("required")) << name;
    EXPECT_EQ(schema_of("web")["properties"].size(), 22u);
    EXPECT_EQ(schema_of("app")["properties"].size(), 14u);
    EXPECT_EQ(schema_of("web")["properties"]["scroll"]["items"], (json{{"type", "number"}}));
    EXPECT_FALSE(schema_of("web")["properties"]["fields"]["items"].contains("required"));
    EXPECT_EQ(schema_of("app")["properties"]["path"]["items"], (json{{"type", "string"}}));
    for (const char* here : {"mac", "web", "app"})
        EXPECT_NE(by_name[here]["description"].get<std::string>().find("Only agents on this Mac may use it."),
                  std::string::npos)
            << here;
    for (const char* name : {"schedule", "inbox", "secret", "mlx_server", "transfer_file", "mac"}) EXPECT_EQ(schema_of(name)["required"], json::array()) << name;
    EXPECT_EQ(schema_of("house_rule")["required"], json::array({"action"}));
    for (const char* untyped : {"agent", "triggers", "examples"}) {
        EXPECT_FALSE(schema_of("house_rule")["properties"][untyped].contains("type")) << untyped;
        EXPECT_TRUE(schema_of("house_rule")["properties"][untyped].contains("description")) << untyped;
    }
    EXPECT_EQ(schema_of("inbox")["properties"]["kind"]["enum"], json::array({"gmail"}));
    // Secrets only with the user's consent, never for another machine; scripts wait for the user.
    const std::string secret_text = by_name["secret"]["description"];
    EXPECT_EQ(secret_text.find("straight away"), std::string::npos);
    EXPECT_NE(secret_text.find("only with the user's consent"), std::string::npos);
    EXPECT_NE(secret_text.find("relayed from another machine is refused"), std::string::npos);
    EXPECT_NE(by_name["schedule"]["description"].get<std::string>().find("A script waits for the user's confirmation"),
              std::string::npos);
    // The one place a text sends the user somewhere only macOS has reads as this system has it.
    const std::string all = listing.dump();
    EXPECT_EQ(all.find("iCloud Keychain"), std::string::npos);
    EXPECT_NE(secret_text.find("Secret Service keyring"), std::string::npos);
    EXPECT_EQ(schema_of("voice")["properties"]["action"]["enum"],
              json::array({"release", "start", "speak", "end", "status", "call", "voices", "set_voice"}));
    // Two listings are the same, byte for byte.
    EXPECT_EQ(*handle_request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
              *handle_request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
}

// The whole listing is checked through the library (the flat interface's
// tests), where the apps and notes have put in their entries. Without them the
// tool server alone lists every other entry of that file, byte for byte.
TEST(McpCatalogue, ListingMatchesTheGoldenFileLessTheUpperLayersEntries) {
    ::unsetenv("BREK_CHAT_CHANNELS");
    std::ifstream in(test::source_root() / "src" / "tests" / "data" / "mcp_tools_list.json");
    ASSERT_TRUE(in);
    json golden = json::parse(in);
    json tools = json::array();
    for (const auto& t : golden["result"]["tools"])
        if (t["name"] != "screen" && t["name"] != "health" && t["name"] != "notes") tools.push_back(t);
    golden["result"]["tools"] = tools;
    EXPECT_EQ(*handle_request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), golden.dump());
}

// ---- call context -----------------------------------------------------------

TEST(McpContext, RowIdForms) {
    struct Case {
        const char* arguments;
        std::optional<int64_t> id;
    };
    for (const auto& c : std::vector<Case>{{R"({"id":0})", 0},
                                           {R"({"id":-5})", -5},
                                           {R"({"id":"#12"})", 12},
                                           {R"({"id":"memory #12"})", 12},
                                           {R"({"id":"+12"})", 12},
                                           {R"({"id":"-3"})", -3},
                                           {R"({"id":"see #7"})", 7},
                                           {R"({"id":"7 "})", std::nullopt},
                                           {R"({"id":"#12 old"})", std::nullopt},
                                           {R"({"id":"#"})", std::nullopt},
                                           {R"({"id":"+"})", std::nullopt},
                                           {R"({"id":12.0})", std::nullopt},
                                           {R"({"id":true})", std::nullopt},
                                           {R"({"id":18446744073709551615})", std::nullopt},
                                           {R"({})", std::nullopt}}) {
        auto got = row_id_arg(json::parse(c.arguments));
        if (c.id) {
            ASSERT_TRUE(got) << c.arguments;
            EXPECT_EQ(*got, *c.id) << c.arguments;
        } else {
            ASSERT_FALSE(got) << c.arguments;
            EXPECT_EQ(got.error().message, "missing 'id' — the number after # in the hint");
        }
    }
}

TEST(McpContext, TailAndTruncateCountCharacters) {
    const std::string a240(240, 'a');
    EXPECT_EQ(tail_chars(a240), a240);
    EXPECT_EQ(tail_chars("b" + a240), a240);
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "é";
    EXPECT_EQ(tail_chars(two_byte).size(), 480u);
    const std::string five = "ééééé";  // not three-byte, but still five characters
    EXPECT_EQ(truncate_chars("€€€€€", 5), "€€€€€");
    EXPECT_EQ(truncate_chars("€€€€€€", 5), "€€€€€…[truncated]");
    EXPECT_EQ(truncate_chars(five, 5), five);
}

TEST(McpContext, CallerRowChecksTheMachine) {
    ::unsetenv("BREK_SESSION_ID");
    auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
    ASSERT_TRUE(id);
    EXPECT_FALSE(*caller_row(json::parse(R"({"from_machine":"mini"})")));
    for (const char* machine : {"host", " local ", ""}) {
        json args = {{"from_session_id", *id}, {"from_machine", machine}};
        auto row = caller_row(args);
        ASSERT_TRUE(row && *row) << machine;
        EXPECT_EQ((*row)->id, *id);
    }
    json other = {{"from_session_id", std::to_string(*id)}, {"from_machine", "mini"}};
    auto refused = caller_row(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "from_session_id " + std::to_string(*id) +
                  " is session 'api-1' on local here, but from_machine is mini: that id was given by another Mac's "
                  "Brek. Relaunch the pane from this Mac's Brek, or drop from_machine.");
    json unknown = {{"from_session_id", 99999}, {"from_machine", "mini"}};
    EXPECT_FALSE(*caller_row(unknown));
    // The process's own BREK_SESSION_ID stands in when the call names nobody.
    ::setenv("BREK_SESSION_ID", std::to_string(*id).c_str(), 1);
    auto from_env = caller_row(json::object());
    ASSERT_TRUE(from_env && *from_env);
    EXPECT_EQ((*from_env)->tmux_name, "api-1");
    ::unsetenv("BREK_SESSION_ID");
    EXPECT_FALSE(optional_id(json::parse(R"({"target_session_id":" 42"})"), "target_session_id"));
    EXPECT_EQ(optional_id(json::parse(R"({"inbox_id":"+42"})"), "inbox_id"), 42);
    EXPECT_FALSE(optional_id(json::parse(R"({"inbox_id":0})"), "inbox_id"));
}

// ---- callback slots ---------------------------------------------------------

char* answer_with(const char* text) {
    if (!text) return nullptr;
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
}
const char* s_next_answer = nullptr;
std::string s_seen_action, s_seen_payload;
char* recording_callback(const char* action, const char* payload) {
    s_seen_action = action;
    s_seen_payload = payload;
    return answer_with(s_next_answer);
}

TEST(McpAppSlots, AnswersAreReadAsTheAppMeantThem) {
    auto web = call_app_json(WEB_AGENT_FN, "web", "open", "{}");
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().message, "web not available (callback not registered — is the app running?)");

    register_callback(SECRET_FN, &recording_callback);
    struct Case {
        const char* answer;
        bool ok;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"error":"denied"})", false, "secret: denied"},
             {R"({"code":3,"error":"denied"})", false, "secret: denied"},
             {R"({"code":3,"detail":"x","error":"denied"})", true, "{\n  \"code\": 3,\n  \"detail\": \"x\",\n  \"error\": \"denied\"\n}"},
             {R"({"error":5})", true, "{\n  \"error\": 5\n}"},
             {"The password is in the vault.", true, "The password is in the vault."},
             {"null", true, "null"},
             {nullptr, false, "secret: no result"},
         }) {
        s_next_answer = c.answer;
        auto got = call_app_json(SECRET_FN, "secret", "read", R"({"name":"x"})");
        ASSERT_EQ(got.has_value(), c.ok) << (c.answer ? c.answer : "null");
        EXPECT_EQ(c.ok ? *got : got.error().message, c.text);
    }
    EXPECT_EQ(s_seen_action, "read");
    EXPECT_EQ(s_seen_payload, R"({"name":"x"})");

    s_seen_action.clear();
    auto nul = call_app_json(SECRET_FN, "secret", "read", std::string_view("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "nul byte found in provided data at position: 1");
    EXPECT_TRUE(s_seen_action.empty());

    register_callback(SECRET_FN, nullptr);
    EXPECT_FALSE(call_app_json(SECRET_FN, "secret", "read", "{}"));
}

TEST(McpAppSlots, GateStatusReachesTheHumanGate) {
    auto call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"brek_gate_status"}})";
    auto missing = ask(call)["result"];
    EXPECT_EQ(missing["content"][0]["text"], "human gate not available (callback not registered — is the app running?)");
    register_callback(HUMAN_GATE_FN, &recording_callback);
    s_next_answer = R"({"holder":null})";
    EXPECT_EQ(ask(call)["result"]["content"][0]["text"], R"({"holder":null})");
    EXPECT_EQ(s_seen_action, "status");
    EXPECT_EQ(s_seen_payload, "{}");
    s_next_answer = nullptr;
    EXPECT_EQ(ask(call)["result"]["content"][0]["text"], "{}");
}

// ---- setup ------------------------------------------------------------------

std::vector<std::string> s_preview_calls;
const char* s_preview_answer = nullptr;
char* preview_callback(const char* action, const char* payload) {
    s_preview_calls.push_back(std::string(action) + "|" + payload);
    return answer_with(s_preview_answer);
}

TEST(McpSetup, VerbsRefuseBeforeTheAppIsToldAndSendWhatTheWindowNeeds) {
    s_preview_calls.clear();
    s_preview_answer = nullptr;
    auto run = [](const json& arguments) {
        auto r = tool_setup(arguments);
        return r ? *r : "refused: " + r.error().message;
    };
    // No callback: the verbs that reach the app say so.
    EXPECT_EQ(run({{"name", "setup.started"}}), "refused: web preview not available (callback not registered)");

    register_callback(WEB_PREVIEW_FN, &preview_callback);
    SETUP_SERVICES.set({[]() -> Result<std::string> { return std::string(R"({"folders":[],"total_projects":0})"); },
                        [](const std::vector<std::string>& entries) {
                            std::vector<std::string> missing;
                            for (const auto& e : entries) {
                                if (text::trim(e).starts_with("/missing")) missing.push_back(text::trim(e));
                            }
                            if (!missing.empty()) return std::make_pair(missing, false);
                            std::vector<std::string> kept;
                            for (const auto& e : entries) {
                                const std::string t = text::trim(e);
                                if (!t.empty() && std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
                            }
                            return std::make_pair(kept, true);
                        }});
    const std::string events =
        "setup.started, setup.projects_found, setup.file_opened, setup.agent_started, setup.agent_reported, "
        "setup.goal_done, setup.code_search, setup.memory, setup.journal, setup.voice_on, setup.machine_added, "
        "setup.phone_paired, setup.mac_app, setup.notifications_ok, setup.done";
    struct Case {
        json arguments;
        std::string result;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, "refused: setup: missing 'name'"},
             {{{"action", "Event"}, {"name", "setup.done"}}, "refused: Unknown setup action: Event"},
             {{{"action", " event"}}, "refused: Unknown setup action:  event"},
             {{{"name", "setup.nope"}}, "refused: setup: unknown event 'setup.nope'; one of: " + events},
             {{{"name", "setup.done"}, {"detail", "x"}}, "refused: setup: 'detail' must be an object"},
             {{{"action", "say"}, {"text", "   "}}, "refused: say: missing 'text'"},
             {{{"action", "step"}, {"name", "Projects"}}, "refused: step: name is one of projects, preferences, permissions, done"},
             {{{"action", "save_projects"}}, "refused: save_projects: missing 'folders' (a list of paths)"},
             {{{"action", "save_projects"}, {"folders", {"/missing/a", "~", "/missing/b"}}},
              "refused: save_projects: no folder at /missing/a, /missing/b; nothing was saved"},
             {{{"action", "save_projects"}, {"folders", {" ", 5}}}, "refused: save_projects: the list is empty; nothing was saved"},
             {{{"action", "set_preference"}}, "refused: set_preference: missing 'name' (look, agent or voice)"},
             {{{"action", "set_preference"}, {"name", "look"}}, "refused: set_preference: missing 'value'"},
             {{{"action", "set_preference"}, {"name", "Look"}, {"value", "dark"}},
              "refused: set_preference: unknown name 'Look'; one of: look, agent, voice"},
             {{{"action", "set_preference"}, {"name", "look"}, {"value", "blue"}}, "refused: set_preference: look takes light or dark"},
             {{{"action", "say"}, {"text", std::string("a\0b", 3)}}, "refused: nul byte found in provided data at position: 1"},
         })
        EXPECT_EQ(run(c.arguments), c.result) << c.arguments;
    EXPECT_TRUE(s_preview_calls.empty());  // no refusal told the app anything

    // What the window gets, and what the agent reads back.
    EXPECT_EQ(run({{"name", " setup.projects_found "}, {"detail", {{"count", 14}}}}), "ok");
    EXPECT_EQ(run({{"action", "step"}, {"name", " permissions"}}), "ok");  // a null answer counts as ok
    s_preview_answer = "shown";
    EXPECT_EQ(run({{"action", "say"}, {"text", " Hello there "}}), "shown");
    s_preview_answer = "error:  no window ";
    EXPECT_EQ(run({{"action", "set_preference"}, {"name", "voice"}, {"value", " ON"}}), "refused: no window");
    s_preview_answer = "kept";
    EXPECT_EQ(run({{"action", "save_projects"}, {"folders", {"~/code", " ~/code", "/srv/x"}}}),
              "saved 2 folder(s): ~/code, /srv/x");
    EXPECT_EQ(run({{"action", "find_projects"}}), R"({"folders":[],"total_projects":0})");
    EXPECT_EQ(s_preview_calls, (std::vector<std::string>{"setup_event|setup.projects_found\n{\"count\":14}",
                                                         "setup_step|permissions", "setup_say|Hello there",
                                                         "setup_set_preference|voice\non",
                                                         "setup_save_projects|[\"~/code\",\"/srv/x\"]",
                                                         "setup_found_projects|{\"folders\":[],\"total_projects\":0}"}));
    // And through the dispatcher under both names.
    s_preview_answer = nullptr;
    for (const char* name : {"setup", "brek_setup"}) {
        json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", {{"name", "setup.done"}}}}}};
        EXPECT_EQ(ask(req.dump())["result"]["content"][0]["text"], "ok") << name;
    }
}

}  // namespace
}  // namespace brek::mcp_handler