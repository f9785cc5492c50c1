#include "agent_inbox/agent_inbox.h"
#include "decisions/decisions.h"
#include "gate_outbox/gate_outbox.h"
#include "manager_call/manager_call.h"
#include "receipts/receipts.h"
#include "tests/http_probe.h"
#include "tests/registry_fixture.h"
#include "tests/support/voice_bridge_standin.h"
#include "world/world.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

using namespace brek;
using brek::testing::RegistryTest;
using nlohmann::json;

namespace {

// The push sender's view: every request in order, and the status to answer per token.
std::mutex s_push_mutex;
std::vector<json> s_pushes;
std::map<std::string, std::string> s_push_answers;  // token -> answer text

char* fake_apns(const char* request) {
    std::lock_guard lock(s_push_mutex);
    auto r = json::parse(request);
    s_pushes.push_back(r);
    auto it = s_push_answers.find(r.value("token", ""));
    return ::strdup(it == s_push_answers.end() ? "{\"status\":200}" : it->second.c_str());
}

class Decisions : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        {
            std::lock_guard lock(s_push_mutex);
            s_pushes.clear();
            s_push_answers.clear();
        }
        manager_call::set_apns_fn(fake_apns);
        decisions::Services s;
        s.deliver_answer = [this](std::optional<int64_t> id, const std::string& target, const std::string& text) {
            std::lock_guard lock(m_told_mutex);
            m_told.push_back({id, target, text});
            return std::optional<std::string>{};
        };
        decisions::set_services(s);
        gate([](std::string_view, std::string_view) -> Result<std::string> { return std::string("{\"status\":\"resumed\"}"); });
    }
    void TearDown() override {
        decisions::detail::wait_for_background();
        RegistryTest::TearDown();
    }
    void gate(gate_outbox::GateCall call) { gate_outbox::set_gate_call(std::move(call)); }
    void tokens(const std::string& text) {
        std::filesystem::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / "alert_tokens.json") << text;
    }
    std::vector<json> pushes() {
        decisions::detail::wait_for_background();
        std::lock_guard lock(s_push_mutex);
        return s_pushes;
    }
    struct Told {
        std::optional<int64_t> id;
        std::string target, text;
    };
    std::vector<Told> told() {
        decisions::detail::wait_for_background();
        std::lock_guard lock(m_told_mutex);
        return m_told;
    }
    int64_t session(const std::string& name, const std::string& display = "") {
        auto c = session_log::memory_db();
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status, display_name) "
                               "VALUES (?1, 'local', 1, 'active', ?2)",
                               name, display.empty() ? std::optional<std::string>() : std::optional<std::string>(display)));
        return c->last_insert_rowid();
    }
    json answer_http(const std::string& id, const std::string& answer, std::optional<int64_t> caller = std::nullopt) {
        json body{{"id", id}, {"answer", answer}};
        if (auto t = decisions::answer_token(id)) body["token"] = *t;
        auto [code, reply] = decisions::http_answer(body, caller);
        reply["code"] = code;
        return reply;
    }
    std::mutex m_told_mutex;
    std::vector<Told> m_told;
};

}  // namespace

TEST_F(Decisions, QuestionsAreYesOrNoOnlyWhenAPlainApproveOrDenySettlesThem) {
    struct Case {
        const char* question;
        const char* hint;
        const char* kind;
    } cases[] = {
        {"Can I delete the old build folder?", "", "yes_no"},
        {"Can I delete the old build folder?", "say which folder", "open"},
        {"Should I use Postgres or SQLite?", "", "open"},
        {"Delete it?", "", "open"},
        {"Okay, ship it?", "", "yes_no"},
        {"Is it fine to go on", "", "open"},
        {"Can I go on?\nOr stop?", "", "open"},
        {"  PROCEED with the deploy?  ", "  ", "yes_no"},
        {"\u00C9tes-vous s\u00FBr?", "", "open"},
    };
    for (const auto& c : cases) EXPECT_EQ(decisions::kind_of(c.question, c.hint), c.kind) << c.question;
    EXPECT_FALSE(decisions::is_mac_ask("mac-ask"));
    EXPECT_TRUE(decisions::is_mac_ask("mac-ask-"));
}

TEST_F(Decisions, TheBookKeepsOneOpenDecisionPerIdAndABoundedHistory) {
    const int64_t sid = session("api", "API tests");
    decisions::opened("p-1", "api", "local", "why", "Can I go?", " ");
    const auto token = decisions::answer_token("p-1");
    decisions::opened("p-2", "ghost", "local", "", "What now?", "");
    decisions::opened("p-1", "api", "local", "why", "Can I go now?", "");
    ASSERT_TRUE(token);
    EXPECT_EQ(decisions::answer_token("p-1"), token);  // the first alert still answers it
    EXPECT_NE(decisions::answer_token("p-2"), token);
    auto list = decisions::open_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "p-2");
    EXPECT_EQ(list[1].id, "p-1");
    EXPECT_EQ(list[1].question, "Can I go now?");
    EXPECT_EQ(list[1].session_id, sid);
    EXPECT_EQ(list[1].name, "API tests");
    EXPECT_FALSE(list[0].session_id);
    EXPECT_EQ(list[0].name, "ghost");
    const auto j = list[0].to_json();
    EXPECT_EQ(j["choices"], json::array());
    EXPECT_TRUE(j["session_id"].is_null());
    EXPECT_EQ(list[1].to_json()["choices"], (json{"Approve", "Deny"}));
    int opened_events = 0;
    for (const auto& e : events()) opened_events += e.kind == "decision";
    EXPECT_EQ(opened_events, 3);
    EXPECT_TRUE(receipts::lookup("decision:p-1"));

    EXPECT_TRUE(decisions::closed("p-2", std::nullopt, "agent"));
    EXPECT_FALSE(decisions::closed("p-2", std::nullopt, "agent"));
    EXPECT_EQ(decisions::find_closed("p-2")->by, "agent");
    decisions::opened("p-2", "ghost", "local", "", "Again?", "");
    EXPECT_FALSE(decisions::find_closed("p-2"));  // reopening erases the closed record

    for (int i = 0; i < 257; ++i) {
        decisions::open_decision(decisions::Decision{.id = "h" + std::to_string(i), .kind = "open"});
        decisions::closed("h" + std::to_string(i), std::nullopt, "agent");
    }
    EXPECT_FALSE(decisions::find_closed("h0"));
    EXPECT_TRUE(decisions::find_closed("h1"));
}

TEST_F(Decisions, ARemovedSessionsQuestionsCloseAndNothingIsPushed) {
    const int64_t sid = session("api");
    session("web");
    tokens("{\"t1\":\"production\"}");
    decisions::opened("a", "api", "local", "", "What now?", "");
    decisions::opened("b", "web", "local", "", "What then?", "");
    decisions::opened("c", "api", "local", "", "Why?", "");
    clear_events();
    world::emit_session_removed(sid);
    EXPECT_EQ(decisions::open_list().size(), 1u);
    std::vector<json> closed;
    for (const auto& e : events())
        if (e.kind == "decision_closed") closed.push_back(e.payload);
    EXPECT_EQ(closed, (std::vector<json>{json{{"answer", nullptr}, {"by", "closed"}, {"id", "a"}},
                                         json{{"answer", nullptr}, {"by", "closed"}, {"id", "c"}}}));
    EXPECT_TRUE(pushes().empty());  // open questions are never pushed, and removal sends no notice
}

TEST_F(Decisions, AnsweringOverHttpFollowsTheDecisionsState) {
    const int64_t sid = session("api");
    decisions::opened("p-9", "api", "local", "", "Should I deploy to production?", "");
    decisions::opened("p-open", "api", "local", "", "Which branch?", "");
    struct Case {
        json body;
        int code;
        json reply;
    } bad[] = {
        {json{{"id", "p-9"}, {"answer", "Approve"}}, 400, json{{"status", "bad_body"}}},
        {json{{"id", "  "}, {"answer", "approve"}}, 400, json{{"status", "bad_body"}}},
        {json{{"id", "p-9"}, {"answer", ""}}, 400, json{{"status", "bad_body"}}},
        {json{{"id", "nope"}, {"answer", "deny"}}, 404, json{{"status", "unknown"}}},
        // Any local process reaches the route: without the decision's token it is turned away.
        {json{{"id", "p-9"}, {"answer", "approve"}}, 403, json{{"status", "forbidden"}}},
        {json{{"id", "p-9"}, {"answer", "approve"}, {"token", "guess"}}, 403, json{{"status", "forbidden"}}},
    };
    for (const auto& c : bad) {
        auto [code, reply] = decisions::http_answer(c.body);
        EXPECT_EQ(code, c.code) << c.body.dump();
        EXPECT_EQ(reply, c.reply) << c.body.dump();
    }
    auto refused = decisions::answer_with("p-9", "Approve");
    EXPECT_EQ(std::get<decisions::Outcome::Refused>(refused.value).message, "answer must be approve or deny, not 'Approve'");
    EXPECT_EQ(answer_http("p-open", "approve"),
              (json{{"code", 409}, {"message", "this question needs a typed answer: answer in chat"}, {"status", "open"}}));
    // The asking session holds no token, and even with one it never answers itself.
    EXPECT_EQ(answer_http("p-9", "approve", sid)["message"], "the asking session cannot answer its own question");
    EXPECT_TRUE(decisions::find_open("p-9"));

    EXPECT_EQ(answer_http("p-9", "approve"), (json{{"code", 200}, {"status", "taken"}}));
    EXPECT_EQ(answer_http("p-9", "deny"), (json{{"answer", "approve"}, {"by", "phone"}, {"code", 409}, {"status", "closed"}}));
    const auto t = told();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, sid);
    EXPECT_EQ(t[0].target, "api");
    EXPECT_EQ(t[0].text, "The user approved: Should I deploy to production?");
    EXPECT_EQ(decisions::pane_line("  Deploy to production? ", "deny"), "The user denied: Deploy to production?");
}

TEST_F(Decisions, AGateThatCannotResumeLeavesTheQuestionOpen) {
    decisions::opened("g", "api", "local", "", "Can I push?", "");
    gate([](std::string_view op, std::string_view args) -> Result<std::string> {
        EXPECT_EQ(op, "resume");
        EXPECT_EQ(args, "{\"prompt_id\":\"g\"}");
        return std::string("{\"status\":\"not_awaiting\"}");
    });
    auto out = decisions::answer_with("g", "approve");
    EXPECT_EQ(std::get<decisions::Outcome::Refused>(out.value).message, "gate not resumed: it was already clear");
    gate([](std::string_view, std::string_view) -> Result<std::string> { return std::string("{\"error\":\"busy\"}"); });
    out = decisions::answer_with("g", "approve");
    EXPECT_EQ(std::get<decisions::Outcome::Refused>(out.value).message, "gate not resumed: busy");
    gate({});
    out = decisions::answer_with("g", "deny");
    EXPECT_EQ(std::get<decisions::Outcome::Refused>(out.value).message, "human gate not available (callback not registered)");
    EXPECT_TRUE(decisions::find_open("g"));
    EXPECT_TRUE(told().empty());
}

TEST_F(Decisions, TwoSimultaneousAnswersTakeOnce) {
    decisions::opened("race", "api", "local", "", "Can I merge?", "");
    std::atomic<int> taken{0}, closed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto o = decisions::answer_with("race", i % 2 ? "approve" : "deny");
            if (std::holds_alternative<decisions::Outcome::Taken>(o.value)) ++taken;
            if (std::holds_alternative<decisions::Outcome::AlreadyClosed>(o.value)) ++closed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(closed, 7);
    EXPECT_EQ(told().size(), 1u);
}

TEST_F(Decisions, SpokenLinesAnswerOnlyWhenTheyNameTheSending) {
    struct Case {
        const char* line;
        decisions::Spoken want;
    } cases[] = {
        {"Yes, send it!", decisions::Spoken::Yes},   {"don't send it", decisions::Spoken::No},
        {"please send it now", decisions::Spoken::Yes}, {"send it later", decisions::Spoken::None},
        {"no", decisions::Spoken::No},               {"yes", decisions::Spoken::None},
        {"ok", decisions::Spoken::None},             {"Don\u2019t", decisions::Spoken::No},
        {"Brek, go ahead and send it.", decisions::Spoken::Yes}, {"no wait", decisions::Spoken::No},
        {"wait", decisions::Spoken::None},           {"", decisions::Spoken::None},
    };
    for (const auto& c : cases) EXPECT_EQ(decisions::spoken_answer(c.line), c.want) << c.line;
}

TEST_F(Decisions, MacAsksRouteByPresenceAndVoiceAnswersTheOldest) {
    using P = std::pair<bool, bool>;
    EXPECT_EQ(decisions::ask_route("active", false), (P{false, false}));
    EXPECT_EQ(decisions::ask_route("idle", false), (P{true, false}));
    EXPECT_EQ(decisions::ask_route("locked", false), (P{true, false}));
    EXPECT_EQ(decisions::ask_route("active", true), (P{true, true}));
    EXPECT_EQ(decisions::reroute(false, false, "idle", false), (P{true, false}));
    EXPECT_EQ(decisions::reroute(true, false, "idle", true), (P{false, true}));
    EXPECT_EQ(decisions::reroute(true, true, "locked", true), (P{false, false}));

    decisions::open_mac_ask("mac-ask-1", "Send mail", "Send the mail to Ann?", true, true);
    decisions::open_mac_ask("mac-ask-2", "Send mail", "Send the mail to Bo?", true, true);
    decisions::open_mac_ask("not-a-mac-ask", "x", "y", true, true);
    EXPECT_FALSE(decisions::find_open("not-a-mac-ask"));
    using Answer = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(decisions::spoken_line("send it"), (Answer{{"mac-ask-1", "approve"}}));
    EXPECT_EQ(decisions::spoken_line("Send it!"), (Answer{{"mac-ask-2", "approve"}}));
    EXPECT_FALSE(decisions::spoken_line("no"));
    EXPECT_EQ(decisions::mac_ask_state("mac-ask-1"), (decisions::Closed{"mac-ask-1", "approve", "voice"}));
    EXPECT_EQ(decisions::mac_ask_state("never"), (decisions::Closed{"never", std::nullopt, "closed"}));
    // Voice never answers an agent's gate question.
    decisions::opened("gate-q", "api", "local", "", "Can I go?", "");
    EXPECT_FALSE(decisions::spoken_line("send it"));
    EXPECT_TRUE(decisions::find_open("gate-q"));
}

TEST_F(Decisions, AMacAskAtTheMacGoesToThePhoneOnceWhenTheUserLeaves) {
    tokens("{\"tok-a\":\"sandbox\"}");
    decisions::open_mac_ask("mac-ask-m", "Send mail", "Send it to Ann?", false, false);
    EXPECT_TRUE(decisions::find_open("mac-ask-m"));
    for (const auto& e : events()) EXPECT_NE(e.kind, "decision");
    EXPECT_FALSE(receipts::lookup("decision:mac-ask-m"));
    EXPECT_EQ(decisions::reroute_mac_ask("mac-ask-m", "idle", false), (std::pair<bool, bool>{true, false}));
    EXPECT_EQ(decisions::reroute_mac_ask("mac-ask-m", "locked", false), (std::pair<bool, bool>{false, false}));
    EXPECT_TRUE(receipts::lookup("decision:mac-ask-m"));
    auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["payload"]["aps"]["alert"]["title"], "Send mail");
    // Timed out after going to the phone: a "Not sent" notice under the same collapse id.
    decisions::close_mac_ask("mac-ask-m", "deny", "timeout");
    p = pushes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1]["collapse_id"], "decision-mac-ask-m");
    EXPECT_EQ(p[1]["payload"],
              (json{{"aps", {{"alert", {{"body", "No answer in time, so nothing was done. Send it to Ann?"}, {"title", "Not sent: Send mail"}}},
                             {"sound", "default"}}},
                    {"decision_id", "mac-ask-m"},
                    {"kind", "closed"}}));
    // Stayed on the Mac, or closed at the Mac: no notice.
    decisions::open_mac_ask("mac-ask-n", "t", "q?", false, false);
    decisions::close_mac_ask("mac-ask-n", "deny", "timeout");
    decisions::open_mac_ask("mac-ask-o", "t", "q?", true, false);
    decisions::close_mac_ask("mac-ask-o", "approve", "mac");
    EXPECT_EQ(pushes().size(), 3u);  // only mac-ask-o's alert
    // Answered from the phone: by "phone", and no agent is told.
    decisions::open_mac_ask("mac-ask-p", "t", "q?", true, false);
    EXPECT_EQ(answer_http("mac-ask-p", "approve")["status"], "taken");
    EXPECT_EQ(decisions::mac_ask_state("mac-ask-p"), (decisions::Closed{"mac-ask-p", "approve", "phone"}));
    EXPECT_TRUE(told().empty());
}

TEST_F(Decisions, ThePhoneAsksRememberTheLatestTwoHundred) {
    for (int i = 0; i <= 200; ++i) decisions::mark_phone("mac-ask-" + std::to_string(i));
    EXPECT_FALSE(decisions::went_to_phone("mac-ask-0"));
    EXPECT_TRUE(decisions::went_to_phone("mac-ask-1"));
    EXPECT_TRUE(decisions::went_to_phone("mac-ask-200"));
}

TEST_F(Decisions, AlertsGoToEveryTokenAndARejectedOneIsForgotten) {
    tokens("{\"cccccccc3\":\"production\",\"aaaaaaaa1\":\"sandbox\",\"bbbbbbbb2\":\"production\",\"abc\":\"sandbox\"}");
    {
        std::lock_guard lock(s_push_mutex);
        s_push_answers["bbbbbbbb2"] = "{\"status\":410,\"reason\":\"Unregistered\"}";
        s_push_answers["abc"] = "{\"status\":400,\"reason\":\"BadDeviceToken\"}";
    }
    decisions::Services s;
    s.tailnet_dns_name = [] { return std::optional<std::string>("Studio-Mac.lan.."); };
    decisions::set_services(s);
    decisions::opened("q-1", "api", "local", "", "Can I deploy?", "");
    decisions::opened("q-open", "api", "local", "", "Which one?", "");
    const auto p = pushes();
    ASSERT_EQ(p.size(), 4u);
    const int64_t now_s = decisions::now_ms() / 1000;
    std::vector<std::string> order;
    for (const auto& r : p) {
        order.push_back(r["token"]);
        EXPECT_EQ(r["collapse_id"], "decision-q-1");
        EXPECT_EQ(r["push_type"], "alert");
        EXPECT_NEAR(r["expiration"].get<int64_t>(), now_s + 3600, 5);
        EXPECT_EQ(r["payload"]["hub"], "studio-mac.lan");
        EXPECT_EQ(r["payload"]["aps"]["category"], "brek.decision");
        EXPECT_EQ(r["payload"]["answer_token"], p[0]["payload"]["answer_token"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"aaaaaaaa1", "abc", "bbbbbbbb2", "cccccccc3"}));
    // The answer token in the push is the one the route accepts.
    auto [code, reply] = decisions::http_answer(
        json{{"id", "q-1"}, {"answer", "deny"}, {"token", p[0]["payload"]["answer_token"]}});
    EXPECT_EQ(code, 200);
    std::ifstream in(m_dir / ".brek" / "alert_tokens.json");
    const auto left = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(left, (json{{"aaaaaaaa1", "sandbox"}, {"cccccccc3", "production"}}));
    EXPECT_TRUE(logged_containing("decisions: q-1 alert push \u2026abc apns=400 BadDeviceToken"));
}

TEST_F(Decisions, QuestionNotificationsOffSendsNothing) {
    tokens("{\"t1\":\"production\"}");
    std::ofstream(m_dir / ".brek" / "phone-prefs.json") << "{\"notify_questions\": false}";
    decisions::opened("q-2", "api", "local", "", "Can I deploy?", "");
    decisions::open_mac_ask("mac-ask-z", "t", "q?", true, false);
    decisions::close_mac_ask("mac-ask-z", "deny", "timeout");
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(logged(log::Level::Info, "decisions: q-2 alert push not sent: the user turned off question notifications"));
}

TEST_F(Decisions, TheHubNameFallsBackToTheHubsOwnName) {
    decisions::Services s;
    s.tailnet_dns_name = [] { return std::optional<std::string>("..."); };
    s.hub_own_name = [] { return std::optional<std::string>("studio"); };
    decisions::set_services(s);
    EXPECT_EQ(decisions::hub_name(), "studio");
    decisions::set_services({});
    EXPECT_EQ(decisions::hub_name(), "");
}

TEST_F(Decisions, ThePhoneAnswersOverTheBridgeWithTheTokenItsAlertCarried) {
    test::VoiceBridgeStandin bridge;
    ASSERT_TRUE(bridge.running());
    const std::string token(64, 'A');
    EXPECT_EQ(brek::testing::http_post(bridge.port(), "/alert_token", json{{"token", " " + token + " "}, {"env", "sandbox"}}.dump()).status, 200);
    EXPECT_EQ(brek::testing::http_post(bridge.port(), "/alert_token", json{{"token", "1234"}}.dump()).status, 400);
    const int64_t sid = session("api");
    decisions::opened("p-phone", "api", "local", "", "Can I ship the release?", "");
    const auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["token"], std::string(64, 'a'));
    EXPECT_EQ(p[0]["env"], "sandbox");
    const json payload = p[0]["payload"];
    auto answer = [&](const json& body) { return brek::testing::http_post(bridge.port(), "/decision_answer", body.dump()); };
    EXPECT_EQ(brek::testing::http_post(bridge.port(), "/decision_answer", "{not json").status, 400);
    // Another local process guessing, or replaying another decision's token, is turned away.
    EXPECT_EQ(answer(json{{"id", "p-phone"}, {"answer", "approve"}}).status, 403);
    EXPECT_EQ(answer(json{{"id", "p-phone"}, {"answer", "approve"}, {"token", std::string(32, '0')}}).status, 403);
    auto taken = answer(json{{"id", payload["decision_id"]}, {"answer", "approve"}, {"token", payload["answer_token"]}});
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(json::parse(taken.body), (json{{"status", "taken"}}));
    EXPECT_EQ(answer(json{{"id", "p-phone"}, {"answer", "deny"}}).status, 403);  // nor learns who answered
    auto late = answer(json{{"id", "p-phone"}, {"answer", "deny"}, {"token", payload["answer_token"]}});
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(json::parse(late.body), (json{{"answer", "approve"}, {"by", "phone"}, {"status", "closed"}}));
    const auto t = told();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, sid);
    EXPECT_EQ(t[0].text, "The user approved: Can I ship the release?");
}

// ---- The human-gate outbox

namespace {
class GateOutbox : public RegistryTest {
protected:
    int64_t gate_row(const std::string& prompt, const std::string& status = "unread") {
        auto c = agent_inbox::conn();
        EXPECT_TRUE(c);
        const std::string meta = "{\"from_machine\":\"local\",\"from_session\":\"api\",\"hint\":\"\",\"prompt_id\":\"" +
                                 prompt + "\",\"reason\":\"\"}";
        EXPECT_TRUE(c->execute("INSERT INTO agent_inbox (from_session, from_machine, to_session, to_machine, body, kind, "
                               "meta, status, created_at) VALUES ('brek-gate','local','api','local','q','gate',?1,?2,1)",
                               meta, status));
        return c->last_insert_rowid();
    }
    std::string status(int64_t id) {
        auto e = agent_inbox::get(id);
        return e && *e ? (*e)->status : "?";
    }
};
}  // namespace

TEST_F(GateOutbox, ARequestBecomesAGateRowWithCompactMeta) {
    auto c = session_log::memory_db();
    ASSERT_TRUE(c->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status) VALUES ('api','local',1,'active')"));
    const int64_t sid = c->last_insert_rowid();
    ASSERT_TRUE(gate_outbox::publish_request("p-1", "api", "local", "needs a key", "Paste the key", std::nullopt));
    ASSERT_TRUE(gate_outbox::publish_request("p-2", "ghost", "far", "r", "q", "use the vault"));
    const auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].from_session, "brek-gate");
    EXPECT_EQ(s[0].kind, "gate");
    EXPECT_EQ(s[0].to_session_id, sid);
    EXPECT_EQ(*s[0].meta, "{\"from_machine\":\"local\",\"from_session\":\"api\",\"hint\":\"\",\"prompt_id\":\"p-1\","
                          "\"reason\":\"needs a key\"}");
    EXPECT_FALSE(s[1].to_session_id);
    EXPECT_EQ(s[1].to_machine, "far");
}

TEST_F(GateOutbox, ResumingMarksTheNewestOpenRowOfThatPromptOnly) {
    const int64_t old = gate_row("p-7");
    const int64_t newest = gate_row("p-7");
    const int64_t other = gate_row("p-70");
    const int64_t wild = gate_row("p_7");
    EXPECT_EQ(gate_outbox::mark_resumed(""), false);
    EXPECT_EQ(gate_outbox::mark_resumed("p-7").value_or(false), true);
    EXPECT_EQ(status(newest), "read");
    EXPECT_EQ(status(old), "unread");
    EXPECT_EQ(status(other), "unread");
    // LIKE's wildcards in a prompt id match only themselves.
    EXPECT_EQ(gate_outbox::mark_resumed("p%").value_or(true), false);
    EXPECT_EQ(gate_outbox::mark_resumed("p-7").value_or(false), true);
    EXPECT_EQ(gate_outbox::mark_resumed("p-7").value_or(true), false);
    EXPECT_EQ(status(wild), "unread");
}

TEST_F(GateOutbox, StaleRowsCloseByTheGatesStatus) {
    struct Case {
        const char* answer;
        std::vector<const char*> open_after;  // prompt ids still open
        uint64_t closed;
    } cases[] = {
        {"{\"awaiting\":false}", {}, 3},
        {"{\"awaiting\":true,\"prompt_id\":\"  p-7 \"}", {"p-7"}, 2},
        {"{\"awaiting\":true,\"prompt_id\":\"\"}", {"p-7", "p-8", "p-9"}, 0},
        {"{\"awaiting\":\"true\",\"prompt_id\":\"p-7\"}", {"p-7", "p-8", "p-9"}, 0},
        {"not json", {"p-7", "p-8", "p-9"}, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(agent_inbox::conn()->exec("DELETE FROM agent_inbox"));
        std::map<std::string, int64_t> rows;
        for (const char* p : {"p-7", "p-8", "p-9"}) rows[p] = gate_row(p);
        const std::string answer = c.answer;
        gate_outbox::set_gate_call([answer](std::string_view op, std::string_view args) -> Result<std::string> {
            EXPECT_EQ(op, "status");
            EXPECT_EQ(args, "{}");
            return answer;
        });
        EXPECT_EQ(gate_outbox::close_stale(), c.closed) << c.answer;
        for (const auto& [p, id] : rows) {
            const bool open = std::find_if(c.open_after.begin(), c.open_after.end(),
                                           [&](const char* o) { return p == o; }) != c.open_after.end();
            EXPECT_EQ(status(id), open ? "unread" : "read") << c.answer << " " << p;
        }
    }
    EXPECT_TRUE(logged(log::Level::Info, "gate_outbox: HumanGate status unreadable (not json); no gate row closed"));
    EXPECT_TRUE(logged(log::Level::Info, "gate_outbox: closed 3 stale gate row(s); kept none"));
    gate_outbox::set_gate_call({});
    EXPECT_EQ(gate_outbox::close_stale(), 0u);
}
