#include "fleet_link/fleet_link.h"

#include "base/base64.h"
#include "session_log/records.h"

#include "registry_fixture.h"
#include "tests/support/fleet_node_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace brek;
using json = nlohmann::json;
using brek::testing::FleetNodeStandin;

namespace {

class FleetLink : public brek::testing::RegistryTest {
protected:
    std::filesystem::path state() { return m_dir / ".brek" / "fleet" / "state" / "fleet"; }
    std::filesystem::path socket() { return m_dir / ".brek" / "fleet" / "control.sock"; }
    void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void roster(const json& entries, bool as_text = false) {
        const json body = {{"entries", entries}};
        write(state() / "roster.json", json{{"roster", as_text ? json(body.dump()) : body}}.dump());
    }
    void self(const std::string& name) { write(state() / "self.json", json{{"name", name}}.dump()); }
    static json member(const std::string& name, const std::string& key, const std::string& rendezvous = "") {
        return {{"name", name}, {"static_public_key", key}, {"rendezvous_address", rendezvous}};
    }
    // A reply line carrying an HTTP answer.
    static std::string http_reply(int status, const std::string& body) {
        return json{{"ok", true}, {"reply", {{"status", status}, {"body_b64", base64::encode(body)}}}}.dump();
    }
};

}  // namespace

TEST_F(FleetLink, TheRosterIsReadTheSameWhetherStoredAsObjectOrText) {
    const json entries = json::array({member("studio", "S"), member(" laptop ", "L"), member("mini", "M1"),
                                      member("mini", "M2"), member("hub", "H", "203.0.113.5:7000"),
                                      member("desk", "D", "198.51.100.1:7000"), json{{"name", 7}}});
    for (bool as_text : {false, true}) {
        SCOPED_TRACE(as_text);
        roster(entries, as_text);
        self("desk");
        EXPECT_EQ(fleet_link::member_key("studio"), "S");
        // Two members that share a name address neither; a padded name lists trimmed but is reached only as stored.
        EXPECT_FALSE(fleet_link::member_key("mini"));
        EXPECT_FALSE(fleet_link::is_peer("mini"));
        EXPECT_FALSE(fleet_link::member_key("laptop"));
        EXPECT_EQ(fleet_link::peers(), (std::vector<std::string>{"studio", "laptop", "mini", "hub"}));
        EXPECT_TRUE(fleet_link::is_peer("studio"));
        EXPECT_FALSE(fleet_link::is_peer("desk"));  // this computer
        EXPECT_EQ(fleet_link::hub_names(), (std::vector<std::string>{"hub", "desk"}));
        // Without a name of our own every uniquely named member is a peer.
        std::filesystem::remove(state() / "self.json");
        EXPECT_FALSE(fleet_link::self_name());
        EXPECT_FALSE(fleet_link::sender_name().empty());  // a sender always names itself
        EXPECT_TRUE(fleet_link::is_peer("desk"));
        EXPECT_EQ(fleet_link::peers().size(), 5u);
    }
    write(state() / "roster.json", R"({"roster":"{not json"})");
    EXPECT_FALSE(fleet_link::member_key("studio"));
    EXPECT_TRUE(fleet_link::peers().empty());
    EXPECT_TRUE(fleet_link::hub_names().empty());
    write(state() / "self.json", R"({"name":""})");
    EXPECT_FALSE(fleet_link::self_name());
}

TEST_F(FleetLink, OneToolCallTravelsAsTheNodesEnvelopeAndItsAnswerComesBack) {
    roster(json::array({member("studio", "S"), member("desk", "D")}));
    self("desk");
    FleetNodeStandin node(socket(), "desk");
    ASSERT_TRUE(node.listening());
    node.set_responder([](const json&) {
        return http_reply(200, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"hello"}]}})");
    });
    auto [is_error, text] =
        fleet_link::call_tool_on("studio", "converse", {{"message", "hi"}}, "desk/id:4", std::chrono::milliseconds(1500));
    EXPECT_FALSE(is_error) << text;
    EXPECT_EQ(text, "hello");

    const auto seen = node.envelopes();
    ASSERT_EQ(seen.size(), 1u);
    const json& e = seen[0];
    EXPECT_EQ(e["to"], "S");
    EXPECT_EQ(e["kind"], "tool");
    EXPECT_EQ(e["timeout_ms"], 1500);
    const json& http = e["payload"]["http"];
    EXPECT_EQ(http["service"], "mcp");
    EXPECT_EQ(http["method"], "POST");
    EXPECT_EQ(http["path"], "/mcp");
    EXPECT_EQ(http["headers"], json::parse(R"([["Content-Type","application/json"],["X-Brek-Owner-Ref","desk/id:4"],
                                               ["X-Brek-Origin-Machine","desk"]])"));
    EXPECT_EQ(*base64::decode(http["body_b64"].get<std::string>()),
              R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"converse"}})");

    node.set_responder([](const json&) { return http_reply(200, R"({"result":{"fleet_name":"studio"}})"); });
    EXPECT_EQ(**fleet_link::brek_name_on("studio", std::chrono::seconds(1)), "studio");
    node.set_responder([](const json&) { return http_reply(200, R"({"result":{"fleet_name":""}})"); });
    EXPECT_FALSE(*fleet_link::brek_name_on("studio", std::chrono::seconds(1)));
}

TEST_F(FleetLink, EveryWayAReplyCanFailGivesOneSentence) {
    roster(json::array({member("studio", "S")}));
    const std::string tail = "(its launchd job needs --serve-mcp).";
    const struct {
        std::optional<std::string> line;  // none: the node closes without a word
        std::string error;
    } cases[] = {
        {std::nullopt, R"(the node answered "")"},
        {std::string("garbage"), R"(the node answered "garbage\n")"},
        {std::string(R"({"ok":false,"error":"no link to studio"})"), "no link to studio"},
        {std::string(R"({"ok":"yes"})"), "the fleet node refused"},
        {std::string(R"({"ok":true,"reply":{"status":200,"body_b64":"aGk"}})"), "bad body from studio: "},
        // Non-canonical: the bits under the padding are not zero.
        {std::string(R"({"ok":true,"reply":{"status":200,"body_b64":"aGl="}})"), "bad body from studio: "},
        {std::string(R"({"ok":true,"reply":{"status":200}})"), "studio answered non-JSON: "},
        {http_reply(500, "boom"), "studio answered HTTP 500: boom"},
        {http_reply(200, R"({"id":1,"error":{"code":-32601,"message":"no"}})"),
         R"(studio: {"code":-32601,"message":"no"})"},
        {std::string(R"({"ok":true,"reply":{"status":0}})"),
         "studio's fleet node answered without an HTTP status: it is not serving Brek's MCP there " + tail},
        {std::string(R"({"ok":true,"reply":{"error":"not started with --serve-mcp"}})"),
         "studio's fleet node answered without an HTTP status: it is not serving Brek's MCP there " +
             std::string("(its launchd job needs --serve-mcp). not started with --serve-mcp")},
    };
    FleetNodeStandin node(socket(), "desk");
    for (const auto& c : cases) {
        node.set_responder([&](const json&) { return c.line; });
        auto r = fleet_link::rpc_on("studio", json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}}, "",
                                    std::chrono::seconds(2));
        ASSERT_FALSE(r) << c.error;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        auto [is_error, text] = fleet_link::call_tool_on("studio", "x", json::object(), "", std::chrono::seconds(2));
        EXPECT_TRUE(is_error);
        EXPECT_EQ(text, r.error().message);
    }
    // A result without content is an empty success.
    node.set_responder([](const json&) { return http_reply(200, R"({"result":{"content":[]}})"); });
    EXPECT_EQ(fleet_link::call_tool_on("studio", "x", json::object(), "", std::chrono::seconds(2)),
              std::pair(false, std::string()));
    // A node that never stops talking is cut off rather than read into memory without end.
    node.set_responder([](const json&) { return std::string(fleet_link::kMaxReplyLine + 10, 'x'); });
    auto huge = fleet_link::rpc_on("studio", json::object(), "", std::chrono::seconds(5));
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message.find("longer than"), std::string::npos) << huge.error().message.substr(0, 200);

    // A node that takes the call and never answers holds the caller for its time limit plus ten seconds, no longer.
    node.set_responder([](const json&) {
        std::this_thread::sleep_for(std::chrono::seconds(12));
        return std::optional<std::string>();
    });
    const auto started = std::chrono::steady_clock::now();
    auto stalled = fleet_link::rpc_on("studio", json::object(), "", std::chrono::milliseconds(200));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message, "Resource temporarily unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));

    auto stranger = fleet_link::rpc_on("nobody", json::object(), "", std::chrono::seconds(1));
    EXPECT_EQ(stranger.error().message, "nobody is not in this machine's fleet roster");
}

TEST_F(FleetLink, WithoutANodeTheRelaySaysItIsNotRunning) {
    roster(json::array({member("studio", "S")}));
    auto r = fleet_link::rpc_on("studio", json::object(), "", std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              fmt::format("this machine's fleet node is not running ({}): No such file or directory", socket().string()));
}

TEST_F(FleetLink, OwnerReferencesNameAnOpenSessionOfTheirOwnMachine) {
    const auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, "/work/shop");
    ASSERT_TRUE(eng);
    const auto far = session_log::insert_tmux_session("far", "studio", std::nullopt, "/work/far");
    ASSERT_TRUE(far);
    EXPECT_EQ(*fleet_link::owner_for_ref(fmt::format("local/id:{}", *eng)), fmt::format("id:{}", *eng));
    EXPECT_EQ(*fleet_link::owner_for_ref(fmt::format("host/id:+{}", *eng)), fmt::format("id:{}", *eng));
    EXPECT_EQ(*fleet_link::owner_for_ref(fmt::format("studio/id:{}", *far)), fmt::format("id:{}", *far));
    const struct {
        std::string ref;
        std::string error;
    } refused[] = {
        {"mac/id:+", "bad owner_ref mac/id:+"},
        {"mac/id:", "bad owner_ref mac/id:"},
        {"mac/id:1/id:2", "bad owner_ref mac/id:1/id:2"},
        {"mac/id:99999999999999999999", "bad owner_ref mac/id:99999999999999999999"},
        {"mac/id:0", "session 0 is closed or unknown here"},
        {fmt::format("studio/id:{}", *eng),
         fmt::format("session {} here is on 'local', not on 'studio'; refusing to speak as it", *eng)},
        {"studio/$9@123", "the voice is on this Mac, and this Mac has no open session for you (studio/$9@123), so you "
                          "cannot speak there. The user can move the voice to your Mac, or a Manager on this Mac can "
                          "talk_to you once this Mac lists your session."},
        {"phone-owner", "the voice is on this Mac, and this Mac has no open session for you (phone-owner), so you "
                        "cannot speak there. The user can move the voice to your Mac, or a Manager on this Mac can "
                        "talk_to you once this Mac lists your session."},
    };
    for (const auto& c : refused) {
        auto r = fleet_link::owner_for_ref(c.ref);
        ASSERT_FALSE(r) << c.ref;
        EXPECT_EQ(r.error().message, c.error);
    }
    // The tmux-identity form, both ways: this Mac goes by its fleet name.
    sql(fmt::format("UPDATE tmux_sessions SET tmux_native_id = '$4', tmux_created_at = 1700000004 WHERE id = {}", *eng));
    self("desk");
    EXPECT_EQ(fleet_link::owner_ref_for(fmt::format("id:{}", *eng)), "desk/$4@1700000004");
    EXPECT_EQ(*fleet_link::owner_for_ref("desk/$4@1700000004"), fmt::format("id:{}", *eng));
    EXPECT_FALSE(fleet_link::owner_ref_for(fmt::format("id:{}", *far)));  // no tmux identity known
    EXPECT_FALSE(fleet_link::owner_ref_for("session 4"));
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", *eng));
    EXPECT_EQ(fleet_link::owner_for_ref(fmt::format("local/id:{}", *eng)).error().message,
              fmt::format("session {} is closed or unknown here", *eng));
}
