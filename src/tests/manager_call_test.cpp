#include "manager_call/bridge_http.h"
#include "manager_call/manager_call.h"
#include "phone/phone.h"
#include "scheduler/tasks.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tests/phone_fixture.h"
#include "tests/support/voice_bridge_calls_standin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>

using namespace brek;
using brek::testing::VoiceBridgeStandin;
using nlohmann::json;

namespace {

// The application's APNs sender, as the app registers it: a C function.
std::mutex g_push_mutex;
std::vector<json> g_pushes;
std::deque<std::string> g_answers;  // answered in turn; {"status":200} once they run out

char* fake_sender(const char* request) {
    std::lock_guard lock(g_push_mutex);
    g_pushes.push_back(json::parse(request));
    std::string answer = "{\"status\":200}";
    if (!g_answers.empty()) {
        answer = g_answers.front();
        g_answers.pop_front();
    }
    return ::strdup(answer.c_str());
}

class ManagerCall : public brek::testing::PhoneTest {
protected:
    void SetUp() override {
        PhoneTest::SetUp();
        std::lock_guard lock(g_push_mutex);
        g_pushes.clear();
        g_answers.clear();
        manager_call::set_apns_fn(&fake_sender);
        manager_call::journal_hook().clear();
    }
    void TearDown() override {
        manager_call::set_apns_fn(nullptr);
        manager_call::journal_hook().clear();
        PhoneTest::TearDown();
    }
    std::vector<json> pushes() {
        std::lock_guard lock(g_push_mutex);
        return g_pushes;
    }
    void answers(std::initializer_list<std::string> list) {
        std::lock_guard lock(g_push_mutex);
        g_answers.assign(list.begin(), list.end());
    }
    session_log::TmuxSessionRecord manager() {
        auto id = session_log::insert_tmux_session("mgr", "local", "app", m_dir.string());
        EXPECT_TRUE(id);
        EXPECT_TRUE(session_log::set_session_role("mgr", "local", "manager"));
        return **session_log::load_session(*id);
    }
    std::expected<std::string, std::string> call(const json& args, manager_call::Caller caller =
                                                                        manager_call::Caller::Proven) {
        return manager_call::call(args, m_manager, m_bridge.url(), caller);
    }

    VoiceBridgeStandin m_bridge;
    session_log::TmuxSessionRecord m_manager;
};

}  // namespace

TEST_F(ManagerCall, OnlyAProvenManagerRings) {
    write("voip_tokens.json", R"({"aa":"production"})");
    auto eng = session_log::insert_tmux_session("eng", "local", std::nullopt, std::nullopt);
    const auto engineer = **session_log::load_session(*eng);
    const std::string not_manager =
        R"({"detail":"only a Manager may ring the user's phone; use notify_user to report, or await_human to ask","result":"not_manager"})";
    EXPECT_EQ(manager_call::call(json{{"reason", " "}}, engineer, m_bridge.url(), manager_call::Caller::Proven).error(),
              not_manager);
    m_manager = manager();
    EXPECT_EQ(call(json{{"reason", "deploy"}}, manager_call::Caller::Claimed).error(), not_manager);
    EXPECT_EQ(call(json{{"reason", "  "}}).error(), "missing 'reason': it is shown on the call screen");
    EXPECT_EQ(call(json{{"reason", 5}}).error(), "missing 'reason': it is shown on the call screen");
    EXPECT_TRUE(pushes().empty());
}

TEST_F(ManagerCall, WaitsAreClampedAndCarriedToTheBridge) {
    const std::pair<json, int64_t> cases[] = {{json(5), 10},  {json(500), 120}, {json(30.5), 45},
                                             {json(-3), 10},  {json(nullptr), 45}, {json("60"), 45}};
    for (const auto& [given, expected] : cases) {
        json args{{"reason", "r"}};
        if (!given.is_null()) args["wait_s"] = given;
        EXPECT_EQ(manager_call::wait_of(args), expected) << given.dump();
    }
    write("voip_tokens.json", R"({"aa":"production"})");
    m_manager = manager();
    auto r = call(json{{"reason", "build broke"}, {"wait_s", 5}});
    ASSERT_TRUE(r) << r.error();
    const auto seen = m_bridge.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/call/await");
    const auto body = json::parse(seen[0].body);
    EXPECT_EQ(body["timeout_s"], 10);
    EXPECT_EQ(json::parse(*r)["result"], "answered");
    EXPECT_EQ(json::parse(*r)["call_id"], body["call_id"]);
}

TEST_F(ManagerCall, QuietHoursAndCallsOffAnswerWithoutAPush) {
    write("voip_tokens.json", R"({"aa":"production"})");
    write("phone-prefs.json", R"({"calls":false})");
    m_manager = manager();
    auto r = call(json{{"reason", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(*r)["result"], "calls_off");
    EXPECT_TRUE(pushes().empty());
    EXPECT_TRUE(m_bridge.seen().empty());
}

TEST_F(ManagerCall, ThePushKindFollowsTheTokensAndTheCallScreen) {
    m_manager = manager();
    // Nothing reported yet.
    auto none = call(json{{"reason", "x"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(json::parse(*none)["result"], "unreachable");

    // A VoIP token without the call screen, and no alert token: VoIP anyway.
    write("voip_tokens.json", R"({"v1":"sandbox"})");
    write("call_capability.json", R"({"callkit":false})");
    ASSERT_TRUE(call(json{{"reason", "x"}}));
    ASSERT_EQ(pushes().size(), 1u);
    EXPECT_EQ(pushes()[0]["push_type"], "voip");
    EXPECT_EQ(pushes()[0]["topic"], std::string(manager_call::kAppTopic) + ".voip");
    EXPECT_FALSE(pushes()[0]["payload"].contains("aps"));
    EXPECT_EQ(pushes()[0]["payload"]["target"], "id:" + std::to_string(m_manager.id));

    // With an alert token as well, the alert goes and the VoIP token gets nothing.
    write("alert_tokens.json", R"({"a1":"production"})");
    ASSERT_TRUE(call(json{{"reason", "x"}}));
    ASSERT_EQ(pushes().size(), 2u);
    EXPECT_EQ(pushes()[1]["token"], "a1");
    EXPECT_EQ(pushes()[1]["push_type"], "alert");
    EXPECT_EQ(pushes()[1]["payload"]["aps"]["alert"]["body"], "Manager is calling");
}

TEST_F(ManagerCall, RejectedTokensAreDroppedAndTheRingGoesOn) {
    write("voip_tokens.json", R"({"t1":"production","t2":"production"})");
    m_manager = manager();
    answers({R"({"status":410,"reason":"Unregistered"})", R"({"status":200})"});
    auto r = call(json{{"reason", "x"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(manager_call::tokens_in("voip_tokens.json"),
              (std::vector<std::pair<std::string, std::string>>{{"t2", "production"}}));

    answers({R"({"status":400,"reason":"BadDeviceToken"})"});
    auto refused = call(json{{"reason", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the ring did not go: apns 400 BadDeviceToken");
    EXPECT_TRUE(manager_call::tokens_in("voip_tokens.json").empty());
}

TEST_F(ManagerCall, BridgeFaultsAreReported) {
    write("voip_tokens.json", R"({"t1":"production"})");
    m_manager = manager();
    m_bridge.answer_call(200, "not json");
    auto bad = call(json{{"reason", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("the bridge's answer is not JSON")) << bad.error();

    m_bridge.answer_call(200, "{}");
    EXPECT_EQ(json::parse(*call(json{{"reason", "x"}}))["result"], "missed");

    m_bridge.answer_call(500, "{}");
    auto down = call(json{{"reason", "x"}});
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find(") but the bridge could not wait for the answer: "), std::string::npos);

    auto unreachable = manager_call::call(json{{"reason", "x"}}, m_manager, "http://127.0.0.1:1",
                                          manager_call::Caller::Proven);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("rang (")) << unreachable.error();
}

TEST_F(ManagerCall, CallBacksAreBoundedPerReason) {
    write("voip_tokens.json", R"({"t1":"production"})");
    m_manager = manager();
    std::vector<std::string> beats;
    manager_call::journal_hook().set(
        [&](int64_t, const std::string& author, const std::string& headline, const std::string& body) {
            beats.push_back(author + "|" + headline + "|" + body);
        });
    m_bridge.answer_call(200, R"({"result":"declined"})");
    auto first = call(json{{"reason", "Deploy FAILED"}, {"retry_in", "20 minutes"}});
    ASSERT_TRUE(first) << first.error();
    const auto a = json::parse(*first);
    ASSERT_TRUE(a.contains("retry_task_id"));
    {
        auto conn = session_log::shared_rw();
        auto task = scheduler::get_into(conn->conn(), a["retry_task_id"].get<int64_t>());
        ASSERT_TRUE(task && *task);
        EXPECT_EQ((*task)->task, "Call the user again about: Deploy FAILED");
        EXPECT_EQ((*task)->when_text, "in 20 minutes");
        EXPECT_EQ((*task)->target_session_id, m_manager.id);
        EXPECT_FALSE((*task)->paused);
    }
    ASSERT_TRUE(call(json{{"reason", "deploy   failed"}, {"retry_in", "in 5 minutes"}}));
    EXPECT_EQ(read("manager-call-state.json"), "{\n  \"callbacks\": {\n    \"deploy failed\": 2\n  }\n}");
    auto third = call(json{{"reason", " DEPLOY failed "}, {"retry_in", "5 minutes"}});
    ASSERT_TRUE(third);
    EXPECT_EQ(json::parse(*third)["retry"], "not scheduled: 2 call-backs for this reason already");
    EXPECT_FALSE(json::parse(*third).contains("retry_task_id"));
    ASSERT_EQ(beats.size(), 3u);
    EXPECT_TRUE(beats[0].starts_with("mgr|Called the user: declined|Reason: Deploy FAILED. Call ")) << beats[0];

    // Answered: no call-back. A refused time: the scheduler's text, and the count stays.
    m_bridge.answer_call(200, R"({"result":"answered"})");
    auto answered = call(json{{"reason", "other"}, {"retry_in", "5 minutes"}});
    EXPECT_FALSE(json::parse(*answered).contains("retry_task_id"));
    m_bridge.answer_call(200, R"({"result":"missed"})");
    auto bad_time = call(json{{"reason", "other"}, {"retry_in", "tomorrow 9am"}});
    ASSERT_FALSE(bad_time);
    EXPECT_TRUE(bad_time.error().starts_with("could not read when 'in tomorrow 9am'"));

    manager_call::save_state({});
    EXPECT_EQ(read("manager-call-state.json"), "{\n  \"callbacks\": {}\n}");
}

TEST_F(ManagerCall, TheTestCallRingsWithoutTheManagersRulesAndIsLogged) {
    write("voip_tokens.json", "{}");
    auto none = json::parse(manager_call::test_call(m_bridge.url()));
    EXPECT_EQ(none["result"], "unreachable");
    manager_call::set_apns_fn(nullptr);
    write("alert_tokens.json", R"({"a1":"production"})");
    auto no_sender = json::parse(manager_call::test_call(m_bridge.url()));
    EXPECT_EQ(no_sender, (json{{"detail", "this build has no APNs sender (the app did not register one)"},
                               {"result", "failed"}}));
    manager_call::set_apns_fn(&fake_sender);
    write("phone-prefs.json", R"({"calls":false})");
    auto rang = json::parse(manager_call::test_call(m_bridge.url()));
    EXPECT_EQ(rang["result"], "answered");
    EXPECT_EQ(pushes().back()["payload"]["target"], "brek-gate");
    EXPECT_EQ(pushes().back()["payload"]["caller"], "Brek");
    const std::string log = read("phone-test-calls.log");
    EXPECT_NE(log.find("result=unreachable\n"), std::string::npos);
    EXPECT_NE(log.find("result=failed\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with("result=answered\n"));
}

TEST_F(ManagerCall, ReasonKeysAndCallIds) {
    EXPECT_EQ(manager_call::reason_key("  Deploy \t FAILED\n"), "deploy failed");
    EXPECT_EQ(manager_call::reason_key("ÉTÉ Ünïcode"), "été ünïcode");
    const auto id = manager_call::new_call_id();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ManagerCall, HttpPostReadsChunkedAndLengthBodies) {
    m_bridge.answer_send(201, R"({"wamid":"w"})");
    auto r = manager_call::post_json(m_bridge.url() + "/whatsapp/send", "{}", std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"wamid":"w"})");
    EXPECT_FALSE(manager_call::post_json("https://127.0.0.1:1/x", "{}", std::chrono::seconds(1)));

    auto chunked = http_server::Server::start({}, [](const http_server::Request&) {
        http_server::Response r;
        r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "4\r\n{\"re\r\n11;ext=1\r\nsult\":\"declined\"}\r\n0\r\n\r\n";
        return r;
    });
    ASSERT_TRUE(chunked);
    auto decoded = manager_call::post_json("http://127.0.0.1:" + std::to_string((*chunked)->port()) + "/call/await",
                                           "{}", std::chrono::seconds(5));
    (*chunked)->stop();
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->body, R"({"result":"declined"})");
    m_bridge.answer_call(200, "{}", std::chrono::milliseconds(1500));
    auto slow = manager_call::post_json(m_bridge.url() + "/call/await", "{}", std::chrono::milliseconds(300));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "timed out");
}

// ---- phone link status

TEST_F(ManagerCall, PhoneStatusFromTheRowAndTheTokenFiles) {
    auto s = phone::status();
    EXPECT_EQ(s, (json{{"alert_token", false}, {"alert_token_at", nullptr}, {"call_token", false},
                       {"call_token_at", nullptr}, {"can_call", false}, {"connected", false}, {"device", nullptr},
                       {"last_seen", nullptr}, {"paired", false}}));

    write("alert_tokens.json", R"({"a1":"production"})");
    write("voip_tokens.json", "{}");
    auto id = session_log::insert_tmux_session("user-phone", "ios", std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    sql("UPDATE tmux_sessions SET display_name = 'Ann''s phone', last_seen_at = strftime('%s','now') WHERE id = " +
        std::to_string(*id));
    s = phone::status();
    EXPECT_EQ(s["paired"], true);
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["device"], "Ann's phone");
    EXPECT_EQ(s["alert_token"], true);
    EXPECT_TRUE(s["alert_token_at"].is_number());
    EXPECT_EQ(s["call_token"], false);
    EXPECT_EQ(s["call_token_at"], nullptr);  // the file exists but holds no token
    EXPECT_EQ(s["can_call"], true);

    phone::StatusFacts f;
    f.paired = true;
    f.now = 1000;
    const std::pair<double, bool> seen[] = {{880, true}, {879.5, false}, {1500, true}};
    for (const auto& [at, connected] : seen) {
        f.last_seen = at;
        EXPECT_EQ(phone::status_value(f)["connected"], connected) << at;
    }
    sql("UPDATE tmux_sessions SET status = 'closed' WHERE id = " + std::to_string(*id));
    EXPECT_EQ(phone::status()["paired"], false);
}
