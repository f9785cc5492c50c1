#include "voice_tool/voice_tool.h"

#include "bridge/bridge.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "receipts/receipts.h"
#include "session_log/records.h"
#include "voices/voices.h"

#include "registry_fixture.h"
#include "support/voice_bridge_calls_standin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

using namespace brek;
using json = nlohmann::json;
using voice_tool::VoiceCaller;

namespace {

class VoiceTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::setenv("BREK_VOICE_BRIDGE_URL", bridge.url().c_str(), 1);
    }
    int64_t session(const std::string& name, const std::string& role = "engineer", const std::string& path = "/work/shop") {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id);
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {} WHERE id = {}", role, 100 + *id, *id));
        return *id;
    }
    static VoiceCaller as(int64_t id) {
        VoiceCaller c;
        c.session_id = id;
        c.proven = true;
        return c;
    }
    void floor(const json& body) { bridge.script("GET /floor", 200, body.dump()); }

    brek::testing::VoiceBridgeStandin bridge;
};

TEST_F(VoiceTool, RefusalsBeforeAnythingReachesTheBridge) {
    const int64_t mgr = session("boss", "manager");
    struct Case {
        json arguments;
        std::optional<int64_t> caller;
        std::string error;
    };
    const Case cases[] = {
        {json::object(), mgr, "missing 'action'"},
        {{{"action", 7}}, mgr, "missing 'action'"},
        {{{"action", "Speak"}, {"text", "hi"}}, mgr,
         "Unknown voice action: Speak. Use request, await, release, start, speak, end, status, or call."},
        {{{"action", "await"}}, mgr,
         "voice request/await were removed (no raised hands). To ASK the user something use await_human; to REPORT "
         "use notify_user (a message). The user chooses whom to talk to; you get [voice:granted] when they do."},
        {{{"action", "speak"}, {"text", 42}}, mgr, "missing 'text' for speak"},
        {{{"action", "start"}}, std::nullopt, "voice requires the caller's session identity"},
        {{{"action", "call"}, {"reason", "x"}}, std::nullopt, "voice call needs the caller's session identity"},
    };
    for (const auto& c : cases) {
        VoiceCaller caller;
        if (c.caller) caller = as(*c.caller);
        auto r = voice_tool::tool_voice(caller, c.arguments);
        ASSERT_FALSE(r) << c.arguments.dump();
        EXPECT_EQ(r.error().message, c.error) << c.arguments.dump();
    }
    for (const auto& seen : bridge.seen())
        EXPECT_NE(seen.method, "POST") << "nothing may be posted, got " << seen.target;
}

TEST_F(VoiceTool, AnEngineersSpeakBecomesACardForItsManager) {
    const int64_t mgr = session("boss", "manager");
    const int64_t eng = session("eng");
    // Even the floor's holder is routed while the user has not turned Voice Mode on.
    floor({{"mode", false}, {"owner", fmt::format("id:{}", eng)}});
    auto r = voice_tool::tool_voice(as(eng), {{"action", "speak"}, {"text", "  hello "}});
    ASSERT_TRUE(r) << r.error().message;
    const json answer = json::parse(*r);
    EXPECT_EQ(answer["status"], "routed_to_manager");
    EXPECT_EQ(answer["to_session_id"], mgr);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back().body, "[voice speak] would say: hello");
    EXPECT_TRUE(bridge.seen_at("/speak").empty());

    // The floor the user gave it: the line plays and is not routed.
    floor({{"mode", true}, {"owner", fmt::format("id:{}", eng)}});
    bridge.script("POST /speak", 200, R"({"status":"speaking"})");
    const size_t cards = sent().size();
    auto played = voice_tool::tool_voice(as(eng), {{"action", "speak"}, {"text", "hello"}});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_EQ(*played, R"({"status":"speaking"})");
    EXPECT_EQ(sent().size(), cards);
    ASSERT_EQ(bridge.seen_at("/speak").size(), 1u);
    EXPECT_EQ(json::parse(bridge.seen_at("/speak")[0].body),
              (json{{"owner", fmt::format("id:{}", eng)}, {"text", "hello"}, {"origin", nullptr}}));
}

TEST_F(VoiceTool, SpeakAnswersAndTheHeardReceipt) {
    const int64_t mgr = session("boss", "manager");
    // The spoken lines recorded as heard for the caller.
    auto heard = [&] {
        auto conn = receipts::db();
        if (!conn) return -1;
        auto stmt = conn->prepare("SELECT COUNT(*) FROM msg_receipts WHERE key LIKE 'speak:%' AND session_id = ?1");
        if (!stmt || !stmt->bind_all(mgr) || !stmt->step()) return -1;
        return static_cast<int>(stmt->int64(0));
    };
    // Answered, but not played: success without a heard receipt.
    bridge.script("POST /speak", 200, R"({"status":"lost_floor"})");
    auto lost = voice_tool::tool_voice(as(mgr), {{"action", "speak"}, {"text", "one"}});
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, R"({"status":"lost_floor"})");
    EXPECT_EQ(heard(), 0);

    bridge.script("POST /speak", 200, R"({"status":"speaking"})");
    ASSERT_TRUE(voice_tool::tool_voice(as(mgr), {{"action", "speak"}, {"text", ""}}));
    EXPECT_EQ(heard(), 1);

    bridge.script("POST /speak", 409, R"({"status":"lost_floor","hint":"ask the user"})");
    auto refused = voice_tool::tool_voice(as(mgr), {{"action", "speak"}, {"text", "two"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "voice speak FAILED (lost_floor): nothing was spoken — http 409 "
              "{\"hint\":\"ask the user\",\"status\":\"lost_floor\"} — ask the user");

    bridge.script("POST /speak", 500, "oops");
    auto broken = voice_tool::tool_voice(as(mgr), {{"action", "speak"}, {"text", "three"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "voice speak FAILED (failed): nothing was spoken — http 500 {}");
    EXPECT_EQ(heard(), 1);
}

TEST_F(VoiceTool, StartEndReleaseAndStatusWordTheBridgesAnswers) {
    const int64_t mgr = session("boss", "manager");
    const std::string owner = fmt::format("id:{}", mgr);

    bridge.script("POST /session/start", 409, "not json");
    auto start = voice_tool::tool_voice(as(mgr), {{"action", "start"}});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "voice start failed (HTTP 409): {}");
    EXPECT_EQ(json::parse(bridge.seen_at("/session/start")[0].body), (json{{"owner", owner}}));

    bridge.script("POST /session/end", 403, R"({"error":"x"})");
    auto end = voice_tool::tool_voice(as(mgr), {{"action", "end"}, {"force", "true"}});
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, R"({"http_status":403,"result":{"error":"x"}})");
    // Only a JSON true forces.
    EXPECT_EQ(json::parse(bridge.seen_at("/session/end")[0].body), (json{{"owner", owner}, {"force", false}}));

    bridge.script("POST /floor/release", 200, R"({"status":"released","next":null})");
    auto release = voice_tool::tool_voice(as(mgr), {{"action", "release"}});
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, R"({"next":null,"status":"released"})");

    // The floor route failing leaves floor null; the session object is pretty-printed.
    bridge.script("GET /session", 200, R"({"active":false,"target":"operator"})");
    bridge.script("GET /floor", 500, "{}");
    auto status = voice_tool::tool_voice(as(mgr), {{"action", "status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "{\n  \"active\": false,\n  \"floor\": null,\n  \"target\": \"operator\"\n}");

    bridge.script("GET /session", 200, "<html>");
    auto garbled = voice_tool::tool_voice(as(mgr), {{"action", "status"}});
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().message.starts_with("invalid status response: ")) << garbled.error().message;
}

TEST_F(VoiceTool, AnUnreachableSlowOrSlashEndedBridge) {
    const int64_t mgr = session("boss", "manager");
    ::setenv("BREK_VOICE_BRIDGE_URL", "http://127.0.0.1:1", 1);
    for (const char* action : {"start", "end", "status", "release"}) {
        auto r = voice_tool::tool_voice(as(mgr), {{"action", action}, {"text", "x"}});
        ASSERT_FALSE(r) << action;
        EXPECT_TRUE(r.error().message.starts_with("voice-bridge unreachable: ")) << r.error().message;
    }
    // A start answered after its 2 s limit is a failure, not a late success.
    ::setenv("BREK_VOICE_BRIDGE_URL", bridge.url().c_str(), 1);
    bridge.script("POST /session/start", 200, R"({"status":"opening"})", std::chrono::milliseconds(2600));
    auto slow = voice_tool::tool_voice(as(mgr), {{"action", "start"}});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().message.starts_with("voice-bridge unreachable: ")) << slow.error().message;

    // Nothing strips a trailing slash.
    ::setenv("BREK_VOICE_BRIDGE_URL", (bridge.url() + "/").c_str(), 1);
    (void)voice_tool::tool_voice(as(mgr), {{"action", "release"}});
    EXPECT_EQ(bridge.seen_at("//floor/release").size(), 1u);
}

TEST_F(VoiceTool, OriginOfACarriedCall) {
    struct Case {
        std::optional<std::string> owner_ref;
        json origin_owner;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"alpha/$3@100", "id:7", "alpha/id:7"},
        {" alpha/$3@100 ", " id:-7 ", "alpha/id:-7"},
        {"alpha/$3@100", "id:+", std::nullopt},
        {"alpha/$3@100", "id:7x", std::nullopt},
        {"alpha/$3@100", 7, std::nullopt},
        {"/x@1", "id:7", std::nullopt},
        {"noslash", "id:7", std::nullopt},
        {std::nullopt, "id:7", std::nullopt},
    };
    for (const auto& c : cases) {
        VoiceCaller caller;
        caller.owner_ref = c.owner_ref;
        EXPECT_EQ(voice_tool::voice_origin_for_call(caller, {{"origin_owner", c.origin_owner}}), c.origin)
            << c.owner_ref.value_or("-") << " " << c.origin_owner.dump();
    }
}

class VoiceCarry : public VoiceTool {
protected:
    void SetUp() override {
        VoiceTool::SetUp();
        mgr = session("boss", "manager");
        sql(fmt::format("UPDATE tmux_sessions SET tmux_native_id = '$4', tmux_created_at = 1700000000 WHERE id = {}", mgr));
        voice_tool::FleetLink link;
        link.self_name = [] { return std::optional<std::string>("alpha"); };
        link.call_tool_on = [this](const std::string& machine, const std::string& tool, const json& arguments,
                                   const std::string& origin_ref, std::chrono::seconds limit)
            -> Result<voice_tool::CarriedAnswer> {
            carried.push_back({machine, tool, arguments, origin_ref, limit});
            if (fail_carry) return fail("peer down");
            return voice_tool::CarriedAnswer{"{\"status\":\"speaking\"}", false};
        };
        voice_tool::fleet_link_hook().set(link);
        floor({{"mode", true}, {"owner", "beta/$9@1"}, {"voice_machine", "beta"}});
    }
    struct Carried {
        std::string machine, tool;
        json arguments;
        std::string origin_ref;
        std::chrono::seconds limit;
    };
    int64_t mgr = 0;
    bool fail_carry = false;
    std::vector<Carried> carried;
};

TEST_F(VoiceCarry, GoesToTheMacThatHoldsTheVoiceAsTheCallersReference) {
    auto r = voice_tool::tool_voice(as(mgr), {{"action", "speak"},
                                              {"text", "hi"},
                                              {"from_session_id", 999},
                                              {"from_session", "x"},
                                              {"origin_machine", "x"},
                                              {"owner_ref", "forged/$1@1"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, R"({"status":"speaking"})");
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].machine, "beta");
    EXPECT_EQ(carried[0].tool, "voice");
    EXPECT_EQ(carried[0].origin_ref, "alpha/$4@1700000000");
    EXPECT_EQ(carried[0].limit, std::chrono::seconds(150));
    EXPECT_EQ(carried[0].arguments,
              (json{{"action", "speak"}, {"text", "hi"}, {"origin_owner", fmt::format("id:{}", mgr)}}));
    EXPECT_TRUE(bridge.seen_at("/speak").empty());

    // status and call stay here; a carry that cannot be made says where the voice is.
    bridge.script("GET /session", 200, R"({"active":false})");
    ASSERT_TRUE(voice_tool::tool_voice(as(mgr), {{"action", "status"}}));
    EXPECT_EQ(carried.size(), 1u);
    fail_carry = true;
    auto failed = voice_tool::tool_voice(as(mgr), {{"action", "release"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "voice is on beta; carrying the call there failed: peer down");
}

TEST_F(VoiceCarry, ACarriedCallIsNeverCarriedAgain) {
    // Arrived from gamma for its session, while the floor names yet another Mac.
    sql("INSERT INTO tmux_sessions (tmux_name, machine_id, status, created_at, tmux_native_id, tmux_created_at) "
        "VALUES ('far', 'gamma', 'active', 1, '$2', 1600000000)");
    VoiceCaller caller;
    caller.owner_ref = "gamma/$2@1600000000";
    caller.origin_machine = "gamma";
    bridge.script("POST /speak", 200, R"({"status":"speaking"})");
    auto r = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "hi"}, {"origin_owner", "id:3"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(carried.empty());
    ASSERT_EQ(bridge.seen_at("/speak").size(), 1u);
    const json sentbody = json::parse(bridge.seen_at("/speak")[0].body);
    EXPECT_EQ(sentbody["origin"], "gamma/id:3");
    EXPECT_TRUE(sentbody["owner"].get<std::string>().starts_with("id:"));

    // A reference that names nobody here speaks as nobody.
    caller.owner_ref = "gamma/$77@1";
    auto unknown = voice_tool::tool_voice(caller, {{"action", "speak"}, {"text", "hi"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "session gamma/$77@1 is closed or unknown here");
    caller.owner_ref = "garbage";
    EXPECT_EQ(voice_tool::tool_voice(caller, {{"action", "end"}}).error().message, "bad owner_ref garbage");
}

// ---- The tool server's door: who the caller is ------------------------------

TEST_F(VoiceTool, OnlyTheFleetEntrySuppliesAnOwnerReference) {
    const int64_t mgr = session("boss", "manager");
    bridge.script("POST /session/start", 200, R"({"status":"opening"})");
    // A local caller (proven by the front door) that stamped an owner reference: it still speaks as itself.
    mcp_handler::RequestSource local;
    local.proven = true;
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params",
                     {{"name", "brek_voice"},
                      {"arguments", {{"action", "start"}, {"from_session_id", mgr}, {"owner_ref", "beta/$9@1"}}}}}};
    auto out = mcp_handler::handle_request(request.dump(), local);
    ASSERT_TRUE(out);
    ASSERT_EQ(bridge.seen_at("/session/start").size(), 1u);
    EXPECT_EQ(json::parse(bridge.seen_at("/session/start")[0].body)["owner"], fmt::format("id:{}", mgr));

    // Carried from beta: the header's reference, never the argument's, and no session id of this Mac.
    sql("INSERT INTO tmux_sessions (tmux_name, machine_id, status, created_at, tmux_native_id, tmux_created_at) "
        "VALUES ('far', 'beta', 'active', 1, '$9', 1)");
    request["params"]["arguments"]["owner_ref"] = "local/forged@1";
    auto carried = voice_tool::handle_carried_call(request.dump(), "beta", " beta/$9@1 ");
    ASSERT_TRUE(carried);
    ASSERT_EQ(bridge.seen_at("/session/start").size(), 2u);
    const std::string owner = json::parse(bridge.seen_at("/session/start")[1].body)["owner"];
    EXPECT_NE(owner, fmt::format("id:{}", mgr));
    EXPECT_TRUE(owner.starts_with("id:"));

    // A relayed call whose arguments alone name a reference speaks as nobody.
    auto relayed = mcp_handler::handle_request_with_origin(request.dump(), "beta");
    ASSERT_TRUE(relayed);
    EXPECT_NE(relayed->find("voice requires the caller's session identity"), std::string::npos) << *relayed;
    EXPECT_EQ(bridge.seen_at("/session/start").size(), 2u);

    // Without an origin Mac a call cannot pass as carried.
    auto anonymous = voice_tool::handle_carried_call(request.dump(), " ", "beta/$9@1");
    ASSERT_TRUE(anonymous);
    EXPECT_NE(anonymous->find("must name its origin machine"), std::string::npos);
    EXPECT_EQ(bridge.seen_at("/session/start").size(), 2u);
}

// ---- The computer's voice ---------------------------------------------------

json voice_list() {
    return {{"label", "Voice"},
            {"active", "en-p1"},
            {"pending", nullptr},
            {"rows",
             {{{"id", "en-p1"}, {"title", "Kestin (English)"}, {"installed", true}},
              {{"id", "es-p1"}, {"title", "Selvar (Español)"}, {"installed", false}},
              {{"id", "fr-p2"}, {"title", "Léa"}}}}};
}

TEST_F(VoiceTool, VoicesListsWhatTheAppPublished) {
    auto none = voice_tool::tool_voice({}, {{"action", "voices"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none,
              R"j({"active":null,"note":"the app has not published its voices yet (is Brek running with a local voice?)","voices":[]})j");
    ASSERT_TRUE(voices::set(voice_list()));
    const json listed = json::parse(*voice_tool::tool_voice({}, {{"action", "voices"}}));
    EXPECT_EQ(listed["active"], "en-p1");
    EXPECT_EQ(listed["label"], "Voice");
    EXPECT_TRUE(listed["pending"].is_null());
    EXPECT_EQ(listed["voices"], voice_list()["rows"]);
    EXPECT_EQ(listed["how"],
              "set_voice {id or name} switches it; a voice with installed:false downloads on this Mac first (Kestin "
              "speaks until then)");
}

TEST_F(VoiceTool, SetVoiceChecksTheAskAndTheAskerBeforeTheApp) {
    const int64_t mgr = session("boss", "manager");
    const int64_t eng = session("eng");
    ASSERT_TRUE(voices::set(voice_list()));
    static std::vector<std::string> asked;
    asked.clear();
    voices::set_voice_set_fn([](const char* id) -> char* {
        asked.emplace_back(id);
        return ::strdup(std::string_view(id) == "es-p1" ? "downloading" : "switched");
    });
    struct Case {
        int64_t caller;
        json id;
        std::string error;
    };
    const Case refusals[] = {
        {mgr, "   ", "missing 'id' (one of the ids from action 'voices')"},
        {mgr, 3, "missing 'id' (one of the ids from action 'voices')"},
        {eng, " vEyLa ",
         "Veyla was removed from the voices (the user, 15 Nov). The default is en-p1 (Kestin); see action 'voices'."},
        {eng, "en-p1", "only a Manager (Brek) changes the computer's voice: ask your Manager"},
    };
    for (const auto& c : refusals) {
        auto r = voice_tool::tool_voice(as(c.caller), {{"action", "set_voice"}, {"id", c.id}});
        ASSERT_FALSE(r) << c.id.dump();
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_TRUE(asked.empty());

    auto kestin = voice_tool::tool_voice(as(mgr), {{"action", "set_voice"}, {"id", " KÉSTIN "}});
    ASSERT_TRUE(kestin) << kestin.error().message;
    EXPECT_EQ(*kestin, R"({"id":"en-p1","say":"Brek speaks as Kestin (English) now.","status":"switched"})");
    auto selvar = voice_tool::tool_voice(as(mgr), {{"action", "set_voice"}, {"id", "selvar (español)"}});
    EXPECT_EQ(*selvar,
              R"({"id":"es-p1","say":"Selvar (Español) is downloading on this Mac; Kestin speaks until it is ready.","status":"downloading"})");
    auto lea = voice_tool::tool_voice(as(mgr), {{"action", "set_voice"}, {"id", "lea"}});
    EXPECT_EQ(json::parse(*lea)["id"], "fr-p2");
    // A name that is no row's is asked as it was given; the list answers for the app.
    auto nobody = voice_tool::tool_voice(as(mgr), {{"action", "set_voice"}, {"id", " Nobody "}});
    EXPECT_EQ(*nobody, R"({"id":"Nobody","say":"This Mac has no voice \"Nobody\": see action 'voices'.","status":"unknown"})");
    EXPECT_EQ(asked, (std::vector<std::string>{"en-p1", "es-p1", "fr-p2"}));
}

TEST(VoiceChoice, RepliesForEveryStatus) {
    const json list = voice_list();
    struct Case {
        const char* status;
        const char* say;
    };
    const Case cases[] = {
        {"same", "Brek already speaks as Kestin (English)."},
        {"after_reply", "Brek switches to Kestin (English) after this reply."},
        {"unavailable", "The voice did not change: the app did not answer (is Brek running?)."},
        {"weird", "The voice did not change: the app did not answer (is Brek running?)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::parse(voice_tool::set_voice_reply("en-p1", c.status, list))["say"], c.say) << c.status;
    EXPECT_EQ(voice_tool::fallback_name(json(nullptr)), "Kestin");
    EXPECT_EQ(voice_tool::fallback_name({{"rows", {{{"id", "en-p1"}, {"title", " Ada  (English)"}}}}}), "Ada");
}

// ---- Holds of a session that goes away, against the bridge ------------------

class VoiceHolds : public VoiceTool {
protected:
    void SetUp() override {
        VoiceTool::SetUp();
        voice_bridge::Options options;
        auto started = voice_bridge::Bridge::start(std::move(options));
        ASSERT_TRUE(started) << started.error().message;
        real = std::move(*started);
        ::setenv("BREK_VOICE_BRIDGE_URL", real->url().c_str(), 1);
        voice_tool::detail::set_handover_timing(std::chrono::milliseconds(10), std::chrono::milliseconds(400));
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::SESSION_CONTROL_FN, nullptr);
        real.reset();
        VoiceTool::TearDown();
    }
    std::unique_ptr<voice_bridge::Bridge> real;
};

TEST_F(VoiceHolds, CloseEndsTheChannelOrReleasesTheFloorOfItsOwnSessionOnly) {
    const int64_t a = session("a");
    const int64_t b = session("b");
    const std::string owner_a = fmt::format("id:{}", a);
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"floor", "not_owner"}, {"reason", "no_session"}, {"released", false}}));

    real->open_session(owner_a);
    EXPECT_TRUE(voice_tool::voice_hold_held_by(a));
    EXPECT_FALSE(voice_tool::voice_hold_held_by(b));
    EXPECT_EQ(voice_tool::release_voice_hold(b), (json{{"owner", owner_a}, {"reason", "held_by_other"}, {"released", false}}));
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"owner", owner_a}, {"released", true}}));
    EXPECT_FALSE(voice_tool::voice_hold_held_by(a));

    real->set_mode(true);
    real->grant(fmt::format("id:{}", b));
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"floor", "not_owner"}, {"reason", "no_session"}, {"released", false}}));
    EXPECT_EQ(voice_tool::release_voice_hold(b), (json{{"floor", "released"}, {"reason", "no_session"}, {"released", false}}));
    EXPECT_TRUE(logged_containing(fmt::format("voice: session #{} closed while owning the floor (id:{}) — release done", b, b)));

    // An owner held by name counts for the session the mesh resolves it to.
    voice_tool::services_hook().set(voice_tool::Services{[a](const std::string& owner) -> Result<int64_t> {
        if (owner == "a@local") return a;
        return fail("voice session '" + owner + "' not found");
    }});
    real->open_session("a@local");
    EXPECT_FALSE(voice_tool::voice_hold_held_by(b));
    EXPECT_TRUE(voice_tool::voice_hold_held_by(a));
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"owner", "a@local"}, {"released", true}}));

    ::setenv("BREK_VOICE_BRIDGE_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"reason", "bridge_unreachable"}, {"released", false}}));
    EXPECT_FALSE(voice_tool::voice_hold_held_by(a));
}

TEST_F(VoiceHolds, AnEndTheBridgeRefusesIsReportedNotRetried) {
    const int64_t a = session("a");
    ::setenv("BREK_VOICE_BRIDGE_URL", bridge.url().c_str(), 1);
    bridge.script("GET /session", 200, fmt::format(R"({{"active":true,"owner":"id:{}"}})", a));
    bridge.script("POST /session/end", 500, "{}");
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"owner", fmt::format("id:{}", a)}, {"released", false}}));
    EXPECT_EQ(bridge.seen_at("/session/end").size(), 1u);
    EXPECT_TRUE(logged_containing("closed while holding the channel"));
    EXPECT_TRUE(logged_containing("— release FAILED"));

    bridge.script("GET /session", 200, R"({"active":true,"owner":7})");
    EXPECT_EQ(voice_tool::release_voice_hold(a), (json{{"reason", "no_owner"}, {"released", false}}));
}

std::string s_talk_to_answer;
std::vector<std::string> s_controls;
voice_bridge::Bridge* s_bridge = nullptr;
char* fake_control(const char* verb, const char* payload) {
    s_controls.push_back(std::string(verb) + " " + payload);
    const json p = json::parse(payload, nullptr, false);
    if (s_bridge && std::string(verb) == "talk_to" && p.is_object() && s_talk_to_answer.empty())
        s_bridge->open_session(fmt::format("id:{}", p.value("session_id", 0)));
    return ::strdup(s_talk_to_answer.empty() ? "{\"ok\":true}" : s_talk_to_answer.c_str());
}

TEST_F(VoiceHolds, HandoverSaysTheLineThenMovesTheVoice) {
    const int64_t old_mgr = session("old", "manager");
    const int64_t new_mgr = session("new", "manager");
    // Without the application nothing can move the voice.
    real->open_session(fmt::format("id:{}", old_mgr));
    auto no_app = voice_tool::move_voice_for_handover(old_mgr, new_mgr);
    ASSERT_TRUE(no_app);

    s_bridge = real.get();
    s_controls.clear();
    s_talk_to_answer.clear();
    mcp_handler::register_callback(mcp_handler::SESSION_CONTROL_FN, &fake_control);
    EXPECT_EQ(voice_tool::move_voice_for_handover(old_mgr, new_mgr), std::nullopt);
    EXPECT_EQ(s_controls.back(), fmt::format("talk_to {{\"session_id\":{}}}", new_mgr));
    ASSERT_FALSE(real->spoken().empty());
    EXPECT_EQ(real->spoken().back().text, "Handing you to the new Brek.");
    EXPECT_EQ(real->spoken().back().origin, "brek");
    EXPECT_TRUE(voice_tool::voice_hold_held_by(new_mgr));

    // The voice already with the new session: the first check ends the wait.
    EXPECT_EQ(voice_tool::move_voice_for_handover(old_mgr, new_mgr), std::nullopt);

    // An application that answers but never moves it: the answer, cut at 200 characters.
    s_talk_to_answer = std::string(150, 'x') + std::string(100, 'e') + "é";
    s_talk_to_answer.replace(199, 2, "é");
    real->open_session(fmt::format("id:{}", old_mgr));
    auto stuck = voice_tool::move_voice_for_handover(old_mgr, new_mgr);
    ASSERT_TRUE(stuck);
    const std::string expect_cut = s_talk_to_answer.substr(0, 201);
    EXPECT_EQ(*stuck, fmt::format("the voice did not reach #{} within 3 s (talk_to answered: {})", new_mgr, expect_cut));
    s_bridge = nullptr;
}

}  // namespace

namespace {

TEST_F(VoiceTool, CallRingsForAManagerAndIsACardForAnEngineer) {
    const int64_t mgr = session("boss", "manager");
    const int64_t eng = session("eng");
    auto card = voice_tool::tool_voice(as(eng), {{"action", "call"}, {"reason", "the build is red"}});
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_EQ(json::parse(*card)["to_session_id"], mgr);
    EXPECT_EQ(sent().back().body, "[voice call] wants to ring the user's phone: the build is red");
    EXPECT_TRUE(bridge.seen_at("/call/await").empty());

    // A Manager's call goes to the phone's ringer itself (here without phone tokens), not to a card.
    const size_t cards = sent().size();
    auto rang = voice_tool::tool_voice(as(mgr), {{"action", "call"}, {"reason", "the build is red"}});
    ASSERT_TRUE(rang) << rang.error().message;
    EXPECT_EQ(json::parse(*rang)["result"], "unreachable");
    EXPECT_EQ(sent().size(), cards);
    // A session the registry does not have.
    auto ghost = voice_tool::tool_voice(as(999), {{"action", "call"}, {"reason", "x"}});
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().message, "no session 999");
}

}  // namespace
