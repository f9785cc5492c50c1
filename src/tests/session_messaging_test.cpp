#include "session_tools/control.h"
#include "session_tools/messaging.h"
#include "session_tools/services.h"

#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/tools.h"
#include "session_log/projects.h"
#include "tests/delivery_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace brek;
using namespace brek::session_tools;
using json = nlohmann::json;

namespace {

class SessionMessaging : public test::DeliveryTest {
protected:
    void TearDown() override {
        detail::reset_services();
        detail::reset_messaging_services();
        test::DeliveryTest::TearDown();
    }
    // Every send the tools make, answered as delivered without a pane.
    std::vector<SendRequest> capture_sends() {
        Services s;
        s.send = [this](const SendRequest& r) {
            std::lock_guard lock(m_sent_mutex);
            m_sent.push_back(r);
            return SendReply{SendReply::Kind::Delivered, r.to};
        };
        set_services(s);
        return {};
    }
    std::vector<SendRequest> sent() {
        std::lock_guard lock(m_sent_mutex);
        return m_sent;
    }
    std::mutex m_sent_mutex;
    std::vector<SendRequest> m_sent;
};

TEST_F(SessionMessaging, ConverseDeliversIntoTheRecipientsPaneAndSaysSo) {
    const int64_t boss = insert_row("boss");
    const int64_t eng = add_agent("eng", {"FAKE_CLAUDE_WORK_MS=50"});
    auto answer = tool_converse({{"session", "eng"}, {"message", "please rebase on main"}}, Caller::session(boss));
    ASSERT_TRUE(answer) << answer.error().message;
    auto j = json::parse(*answer);
    EXPECT_EQ(j["status"], "delivered");
    EXPECT_EQ(j["from"], (json{{"session_id", boss}, {"tmux_name", "boss"}}));
    EXPECT_EQ(j["target"]["session_id"], eng);
    EXPECT_EQ(j["detail"], "Message delivered to 'eng' (session_id " + std::to_string(eng) +
                               ") from 'boss' — confirmed pasted into its pane.");
    EXPECT_NE(transcript(eng).find("please rebase on main"), std::string::npos);

    // A phone has no pane to confirm a paste: the message is accepted as queued at once.
    const int64_t phone = insert_row("phone", "ios");
    auto queued = tool_converse({{"to_session_id", phone}, {"message", "on my way"}}, Caller::session(boss));
    ASSERT_TRUE(queued) << queued.error().message;
    auto q = json::parse(*queued);
    EXPECT_EQ(q["status"], "accepted");
    EXPECT_EQ(q["state"], "queued");
    EXPECT_GT(q["inbox_id"].get<int64_t>(), 0);
}

TEST_F(SessionMessaging, TwentySendersToOneAgentLoseAndRepeatNothing) {
    ::setenv("BREK_MESH_DELIVERY_CONFIRM_SECS", "9", 1);
    const int64_t eng = add_agent("eng", {"FAKE_CLAUDE_WORK_MS=20"});
    std::vector<int64_t> senders;
    for (int i = 0; i < 20; ++i) senders.push_back(insert_row("sender" + std::to_string(i)));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            auto r = tool_converse({{"to_session_id", eng}, {"message", "note number " + std::to_string(i) + " end"}},
                                   Caller::session(senders[i]));
            // A confirmation that comes late is no loss: the message is still in the queue and is counted below.
            if (!r && r.error().message.find("NOT confirmed") == std::string::npos) ++failed;
        });
    for (auto& t : threads) t.join();
    ::unsetenv("BREK_MESH_DELIVERY_CONFIRM_SECS");
    EXPECT_EQ(failed.load(), 0);
    // Whatever was not confirmed in time is delivered by the next drains.
    for (int round = 0; round < 100; ++round) (void)agent_delivery::drain_one(eng, "local");
    const std::string t = transcript(eng);
    for (int i = 0; i < 20; ++i) {
        const std::string needle = "note number " + std::to_string(i) + " end";
        size_t count = 0;
        std::istringstream in(t);
        for (std::string line; std::getline(in, line);)
            if (line.find("\"type\":\"user\"") != std::string::npos && line.find(needle) != std::string::npos) ++count;
        EXPECT_EQ(count, 1u) << needle;
    }
}

TEST_F(SessionMessaging, ConverseRefusesBeforeSendingAndNeverTakesTheCallerFromArguments) {
    capture_sends();
    const int64_t boss = insert_row("boss");
    const int64_t eng = insert_row("eng");
    const struct {
        json args;
        Caller caller;
        std::string error;
    } refusals[] = {
        {{{"session", "eng"}}, Caller::session(boss), "missing 'message'"},
        {{{"session", "eng"}, {"message", ""}}, Caller::session(boss), "'message' is empty"},
        {{{"session", "eng"}, {"message", "x"}, {"direct", "soon"}}, Caller::session(boss),
         "unknown direct tag 'soon': use quick, user_named or emergency"},
        // A claimed sender in the arguments does not make a caller.
        {{{"session", "eng"}, {"message", "x"}, {"from_session_id", boss}}, Caller::app(),
         "missing 'from_session_id' — this caller has no stable identity. Relaunch the pane from Brek Terminal so "
         "BREK_SESSION_ID is inherited; refusing name/focus fallback because it can message the wrong agent."},
        {{{"session", "eng"}, {"message", "x"}}, Caller::session(9999),
         "from_session_id 9999 is stale and has no canonical alias — refusing to guess the caller by name"},
    };
    for (const auto& c : refusals) {
        auto r = tool_converse(c.args, c.caller);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message, c.error) << c.args.dump();
    }
    auto unknown = tool_converse({{"session", "en"}, {"message", "x"}}, Caller::session(boss));
    ASSERT_FALSE(unknown);
    auto refusal = json::parse(unknown.error().message);
    EXPECT_EQ(refusal["code"], "not_found");
    EXPECT_NE(refusal["message"].get<std::string>().find("Nothing was sent."), std::string::npos);
    // A relay address whose id is 0 is a plain (unknown) name.
    EXPECT_EQ(json::parse(tool_converse({{"session", "relay:far/0"}, {"message", "x"}}, Caller::session(boss))
                              .error()
                              .message)["code"],
              "not_found");
    EXPECT_TRUE(sent().empty());

    // No reply marks once.
    for (const char* body : {"done, thanks", "[no reply needed] done"})
        ASSERT_TRUE(tool_converse({{"to_session_id", eng}, {"message", body}, {"no_reply", true}}, Caller::session(boss)));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].message, "[no reply needed] done, thanks");
    EXPECT_EQ(sent()[1].message, "[no reply needed] done");
    EXPECT_EQ(sent()[0].from_id, boss);
    EXPECT_EQ(sent()[0].from, "boss");
}

TEST_F(SessionMessaging, DirectTagsFollowTheRoutingVerdictAndCopyTheManager) {
    capture_sends();
    const int64_t brek = insert_row("brek");
    const int64_t eng = insert_row("eng");
    std::vector<std::string> copies;
    MessagingServices m;
    m.route = [&](const auto& from, const auto&, std::optional<DirectTag> tag) {
        if (from.id != brek) return RouteVerdict{};
        if (!tag) return RouteVerdict{RouteVerdict::Kind::Refuse, "eng has a Manager; reach it. Nothing was sent."};
        return RouteVerdict{RouteVerdict::Kind::Direct, {}, 77};
    };
    m.send_cc = [&](const auto&, int64_t manager, const std::string& body) {
        copies.push_back(std::to_string(manager) + ":" + body);
    };
    set_messaging_services(m);
    auto refused = tool_converse({{"to_session_id", eng}, {"message", "fix it"}}, Caller::session(brek));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "eng has a Manager; reach it. Nothing was sent.");
    ASSERT_TRUE(tool_converse({{"to_session_id", eng}, {"message", "fix it"}, {"direct", "quick"}, {"why", "typo"}},
                              Caller::session(brek)));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].message, "[direct: quick: typo] fix it");
    EXPECT_EQ(copies, std::vector<std::string>{"77:[cc: Brek -> eng (session 2), direct quick: typo] fix it"});
}

TEST_F(SessionMessaging, FleetAddressesGoToTheirPeersAndOthersFallBackToLocalTargeting) {
    capture_sends();
    const int64_t boss = insert_row("boss");
    std::vector<std::string> handed;
    MessagingServices m;
    m.is_peer = [](const std::string& machine) { return machine == "studio" || machine == "air"; };
    m.peers = [] { return std::vector<std::string>{"studio", "air"}; };
    m.send_to_project = [&](const std::string& peer, int64_t project, const auto& from, const std::string& body,
                            const std::optional<std::string>&) -> Result<std::string> {
        handed.push_back(fmt::format("{} P{} from {}: {}", peer, project, from.tmux_name, body));
        if (peer == "studio" && project == 404) return fail("not_managed: this Brek does not manage P404");
        return std::string("{\"ok\":true}");
    };
    m.send_to_address = [&](const RelayAddress& a, const auto&, const std::string& body,
                            const std::optional<std::string>&) -> Result<std::string> {
        handed.push_back(fmt::format("relay {}/{}: {}", a.machine, a.id, body));
        return std::string("{\"ok\":true}");
    };
    set_messaging_services(m);

    ASSERT_TRUE(tool_converse({{"session", "relay:studio/12"}, {"message", "hi"}}, Caller::session(boss)));
    ASSERT_TRUE(tool_converse({{"name", "p7@air"}, {"message", "status?"}}, Caller::session(boss)));
    ASSERT_TRUE(tool_converse({{"to_project_id", 9}, {"project_home", " studio "}, {"message", "x"}}, Caller::session(boss)));
    // A project with no Manager here is offered to the peers in roster order; the first that takes it answers.
    ASSERT_TRUE(tool_converse({{"to_project_id", 404}, {"message", "anyone?"}}, Caller::session(boss)));
    EXPECT_EQ(handed, (std::vector<std::string>{"relay studio/12: hi", "air P7 from boss: status?",
                                                "studio P9 from boss: x", "studio P404 from boss: anyone?",
                                                "air P404 from boss: anyone?"}));
    // A relay block is taken only from a call another machine relayed.
    int accepted = 0;
    m.relay_accept = [&](const json&, const Caller&) -> Result<std::string> {
        ++accepted;
        return std::string("{}");
    };
    set_messaging_services(m);
    const json relayed_message{{"relay", {{"from", "x"}}}, {"message", "hi"}};
    EXPECT_EQ(tool_converse(relayed_message, Caller::session(boss)).error().message,
              "a relayed message must come from another Mac's Brek in this fleet");
    EXPECT_TRUE(tool_converse(relayed_message, Caller::peer("studio")));
    EXPECT_EQ(accepted, 1);

    // A project address of a machine that is no peer is just a name here.
    auto local = tool_converse({{"session", "P3@nowhere"}, {"message", "x"}}, Caller::session(boss));
    ASSERT_FALSE(local);
    EXPECT_EQ(json::parse(local.error().message)["code"], "not_found");
    // project_home with a project id that is not a whole positive number is ignored.
    EXPECT_EQ(handed.size(), 5u);
    EXPECT_FALSE(tool_converse({{"to_project_id", 2.5}, {"project_home", "studio"}, {"message", "x"}}, Caller::session(boss)));
    EXPECT_EQ(handed.size(), 5u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SessionMessaging, InterruptPressesEscapeThenGivesTheCorrection) {
    const int64_t boss = insert_row("boss");
    const int64_t eng = add_agent("eng", {"FAKE_CLAUDE_WORK_MS=50"});
    auto only = tool_interrupt_session({{"session", "eng"}}, Caller::session(boss));
    ASSERT_TRUE(only) << only.error().message;
    auto j = json::parse(*only);
    EXPECT_EQ(j["status"], "interrupted");
    EXPECT_EQ(j["detail"], "Interrupted 'eng' (session_id " + std::to_string(eng) + ") — sent Escape, no message.");
    EXPECT_EQ(json::parse(*tool_interrupt_session({{"session", "eng"}, {"message", "   "}}, Caller::session(boss)))["status"],
              "interrupted");

    auto sent_too = tool_interrupt_session({{"to_session_id", eng}, {"message", " stop and run the tests "}},
                                           Caller::session(boss));
    ASSERT_TRUE(sent_too) << sent_too.error().message;
    auto k = json::parse(*sent_too);
    EXPECT_EQ(k["status"], "interrupted_and_sent");
    EXPECT_EQ(k["detail"], "Interrupted 'eng' (session_id " + std::to_string(eng) +
                               ") and injected your message as its next turn.");
    EXPECT_NE(transcript(eng).find("stop and run the tests"), std::string::npos);

    // Names are exact: a prefix reaches nothing, and nothing is pressed.
    auto partial = tool_interrupt_session({{"session", "en"}}, Caller::session(boss));
    ASSERT_FALSE(partial);
    EXPECT_EQ(json::parse(partial.error().message)["code"], "not_found");
    EXPECT_FALSE(tool_interrupt_session({{"session", "eng"}}, Caller::peer("studio")));
}


// ---- Through the tool server ---------------------------------------------------

json call_tool(const std::string& name, json arguments, bool proven, const std::string& origin = "") {
    json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
    mcp_handler::RequestSource source;
    source.proven = proven;
    auto answer = origin.empty() ? mcp_handler::handle_request(request.dump(), source)
                                 : mcp_handler::handle_request_with_origin(request.dump(), origin);
    EXPECT_TRUE(answer);
    return json::parse(answer.value_or("{}"))["result"];
}

TEST_F(SessionMessaging, TheToolServerActsOnlyForTheProvenCallerAndServesPeersOnlyTheirTools) {
    capture_sends();
    const int64_t boss = insert_row("boss");
    const int64_t eng = insert_row("eng");
    // Every tool is listed under its catalogue name and answers under its brek_ name too.
    std::set<std::string> listed;
    for (const auto& e : mcp_handler::tool_table().catalogue()) listed.insert(e["name"].get<std::string>());
    for (const char* name : {"start_agent_session", "resume_session", "close_session", "machine_status",
                             "search_projects", "session_control"})
        EXPECT_TRUE(listed.count(name)) << name;
    EXPECT_TRUE(mcp_handler::tool_table().conflicts().empty());
    for (const char* name : {"brek_converse", "brek_start_agent_session", "brek_resume_session", "brek_close_session",
                             "brek_interrupt_session", "brek_session_control", "control", "brek_session_name",
                             "brek_search_sessions", "brek_search_projects", "brek_machine_status", "relay_target",
                             "transcript_page"})
        EXPECT_NE(mcp_handler::tool_table().find(name), nullptr) << name;
    EXPECT_EQ(mcp_handler::tool_table().find("brek_relay_target"), nullptr);

    const json message{{"to_session_id", eng}, {"message", "hi"}, {"from_session_id", boss}};
    // A front door proved the caller: the message goes out as the caller's.
    auto proven = call_tool("converse", message, true);
    EXPECT_FALSE(proven.contains("isError")) << proven.dump();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].from_id, boss);
    // The same id merely written into the arguments names nobody.
    auto claimed = call_tool("brek_converse", message, false);
    EXPECT_EQ(claimed["isError"], true);
    EXPECT_TRUE(claimed["content"][0]["text"].get<std::string>().starts_with("missing 'from_session_id'"));
    EXPECT_EQ(sent().size(), 1u);

    // Peer-only tools: refused to local agents, even ones that write an origin into their arguments.
    auto local = call_tool("relay_target", {{"id", eng}, {"origin_machine", "studio"}}, true);
    EXPECT_EQ(local["isError"], true);
    auto peer = call_tool("relay_target", {{"id", eng}}, false, "studio");
    EXPECT_FALSE(peer.contains("isError")) << peer.dump();
    EXPECT_EQ(json::parse(peer["content"][0]["text"].get<std::string>())["tmux_name"], "eng");
    EXPECT_EQ(call_tool("relay_target", {{"id", "7"}}, false, "studio")["content"][0]["text"], "missing 'id'");
    // A relayed caller may not act on this machine.
    auto relayed_close = call_tool("close_session", {{"session_id", eng}}, false, "studio");
    EXPECT_EQ(relayed_close["isError"], true);
    EXPECT_TRUE(relayed_close["content"][0]["text"].get<std::string>().starts_with("close_session: refused for a caller on 'studio'"));
}

// ---- Session control -------------------------------------------------------

std::mutex s_app_mutex;
std::vector<std::pair<std::string, json>> s_app_calls;

char* fake_app(const char* verb, const char* payload) {
    std::lock_guard lock(s_app_mutex);
    s_app_calls.emplace_back(verb, json::parse(payload));
    return strdup("{\"ok\":true,\"summary\":\"done\"}");
}

class SessionControl : public SessionMessaging {
protected:
    void SetUp() override {
        SessionMessaging::SetUp();
        mcp_handler::register_callback(mcp_handler::SESSION_CONTROL_FN, &fake_app);
        std::lock_guard lock(s_app_mutex);
        s_app_calls.clear();
    }
    void TearDown() override {
        detail::reset_promotions();
        SessionMessaging::TearDown();
    }
    std::vector<std::pair<std::string, json>> calls() {
        std::lock_guard lock(s_app_mutex);
        return s_app_calls;
    }
};

TEST_F(SessionControl, VerbsPayloadsAndTargetsReachTheApplication) {
    EXPECT_TRUE(tool_session_control({{"verb", "Overview"}}, Caller::app())
                    .error()
                    .message.starts_with("unknown verb 'Overview'. Use one of: overview, open, switch, "));
    EXPECT_EQ(tool_session_control(json::object(), Caller::app()).error().message, "missing 'verb'");

    ASSERT_TRUE(tool_session_control({{"verb", "window_size"}, {"w", "800"}, {"h", "wide"}, {"height", 600}}, Caller::app()));
    ASSERT_TRUE(tool_session_control({{"verb", "switch"}, {"name", " docs "}}, Caller::app()));
    const int64_t eng = insert_row("eng");
    auto resolved = tool_session_control({{"verb", "switch"}, {"session_id", eng}, {"name", "whatever"}}, Caller::app());
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(json::parse(*resolved)["resolved"]["session_id"], eng);
    auto misspelt = tool_session_control({{"verb", "close"}, {"name", "engg"}}, Caller::app());
    ASSERT_TRUE(misspelt);
    EXPECT_EQ(json::parse(*misspelt)["code"], "not_found");
    EXPECT_EQ(json::parse(*misspelt)["verb"], "close");

    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].first, "window_size");
    EXPECT_EQ(c[0].second, (json{{"w", 800.0}}));
    EXPECT_EQ(c[1].second, (json{{"name", "docs"}}));
    EXPECT_EQ(c[2].second["name"], "eng");
    EXPECT_EQ(c[2].second["session_id"], eng);

    mcp_handler::register_callback(mcp_handler::SESSION_CONTROL_FN, nullptr);
    EXPECT_EQ(tool_session_control({{"verb", "overview"}}, Caller::app()).error().message,
              "session control not available (callback not registered — is the app running?)");
}

TEST_F(SessionControl, APromotionWaitsForTheUsersYesAndTheAgentNeverHoldsTheToken) {
    const int64_t mgr = insert_row("mgr");
    const int64_t eng = insert_row("eng");
    auto project = session_log::register_project("local", std::string("billing"), "/w/billing");
    ASSERT_TRUE(project && *project);
    sql("UPDATE tmux_sessions SET project_id = " + std::to_string(**project));
    sql("UPDATE tmux_sessions SET role = 'manager' WHERE id = " + std::to_string(mgr));
    std::vector<std::string> asked;
    set_promotion_asker([&](const std::string& token, const std::string& question, int64_t, int64_t) -> Result<void> {
        asked.push_back(token);
        EXPECT_TRUE(question.starts_with("Make eng the Manager of "));
        return {};
    });
    const json ask{{"verb", "promote_manager"}, {"name", "eng"}};

    EXPECT_EQ(json::parse(*tool_session_control(ask, Caller::session(eng)))["code"], "forbidden");
    EXPECT_EQ(json::parse(*tool_session_control(ask, Caller::app()))["summary"],
              "Making a Manager needs the caller's session id; this pane has none.");

    auto first = json::parse(*tool_session_control(ask, Caller::session(mgr)));
    EXPECT_EQ(first["code"], "needs_confirmation");
    EXPECT_FALSE(first.contains("confirm_token"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 16u);
    EXPECT_EQ(first.dump().find(asked[0]), std::string::npos);

    // An agent that passes a token back (even the right one) gets nothing done.
    json with_token = ask;
    with_token["confirm_token"] = asked[0];
    EXPECT_EQ(json::parse(*tool_session_control(with_token, Caller::session(mgr)))["code"], "bad_token");
    EXPECT_TRUE(calls().empty());

    // A second ask replaces the first; the old token is dead.
    ASSERT_TRUE(tool_session_control(ask, Caller::session(mgr)));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(json::parse(*answer_promotion(asked[0], true))["code"], "bad_token");
    auto done = answer_promotion(asked[1], true);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].first, "promote_manager");
    EXPECT_EQ(calls()[0].second["confirm_token"], asked[1]);
    EXPECT_EQ(calls()[0].second["session_id"], eng);
    EXPECT_EQ(json::parse(*answer_promotion(asked[1], true))["code"], "bad_token");

    // A yes after 120 s comes too late.
    ASSERT_TRUE(tool_session_control(ask, Caller::session(mgr)));
    detail::age_promotions(std::chrono::seconds(121));
    EXPECT_EQ(json::parse(*answer_promotion(asked.back(), true))["code"], "bad_token");
    EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
