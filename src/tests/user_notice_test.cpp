#include "registry_fixture.h"
#include "receipts/receipts.h"
#include "session_log/delegation.h"
#include "session_log/records.h"
#include "user_notice/user_notice.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using namespace brek;
using namespace brek::user_notice;
using brek::testing::RegistryTest;
using json = nlohmann::json;

namespace {

class UserNoticeTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        receipts::detail::reset_for_tests();
        dashboard_hook().set([this](const DashboardNotice& n) -> Result<DashboardReply> {
            raised.push_back(n);
            if (hub_error) return fail(*hub_error);
            DashboardReply r;
            r.desktop = desktop;
            r.subscribers = subscribers;
            if (subscribers > 0) {
                // The hub records what it put before the user; the phone later says it was seen.
                const std::string key = fmt::format("notify:test-{}", raised.size());
                receipts::sent(key, n.session_id, n.title, n.body);
                r.receipt = key;
            }
            return r;
        });
    }
    void TearDown() override {
        dashboard_hook().clear();
        RegistryTest::TearDown();
    }

    int64_t session(const std::string& name, const std::string& path, const std::string& role = "engineer") {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id) << id.error().message;
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {} WHERE id = {}", role, 100 + *id, *id));
        return *id;
    }

    Result<std::string> notify(std::optional<int64_t> caller, json args) { return tool_notify_user(args, caller); }

    std::vector<DashboardNotice> raised;
    bool desktop = true;
    uint64_t subscribers = 0;
    std::optional<std::string> hub_error;
};

}  // namespace

TEST_F(UserNoticeTest, RefusedArgumentsSendNothing) {
    const int64_t mgr = session("boss", "/work/shop", "pm");
    struct Case {
        json args;
        const char* error;
    } cases[] = {
        {{{"body", "b"}}, "missing 'title'"},
        {{{"title", 5}, {"body", "b"}}, "missing 'title'"},
        {{{"title", "t"}}, "missing 'body'"},
        {{{"title", "brek-manager-reply: hi"}, {"body", "b"}}, "System Manager replies are no longer supported."},
        {{{"title", " \n"}, {"body", "b"}}, "'title' is empty"},
        {{{"title", "t"}, {"body", "\t"}}, "'body' is empty"},
    };
    for (const auto& c : cases) {
        auto r = notify(mgr, c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message, c.error) << c.args.dump();
    }
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(UserNoticeTest, AnEngineersNoticeBecomesACardForItsManagerOrDelegator) {
    const int64_t mgr = session("boss", "/work/shop", "pm");
    const int64_t eng = session("eng", "/work/shop");
    auto r = notify(eng, {{"title", "Build"}, {"body", "green"}});
    ASSERT_TRUE(r) << r.error().message;
    auto answer = json::parse(*r);
    EXPECT_EQ(answer["status"], "routed_to_manager");
    EXPECT_EQ(answer["to_session_id"], mgr);
    EXPECT_NE(answer["note"].get<std::string>().find("your Manager"), std::string::npos);
    // The Manager's watch hears of the report too; the card is the message the answer names.
    const auto all = sent();
    ASSERT_GE(all.size(), 1u);
    const auto& card = all.at(answer["inbox_id"].get<size_t>() - 1);
    EXPECT_EQ(card.body, "[notify_user] Build: green");
    EXPECT_EQ(card.to_session_id, mgr);
    EXPECT_TRUE(raised.empty());

    const int64_t lead = session("lead", "/work/other");
    const int64_t helper = session("helper", "/work/other");
    ASSERT_TRUE(session_log::set_delegated_by(helper, lead));
    auto d = json::parse(*notify(helper, {{"title", "Done"}, {"body", "G-1 done"}}));
    EXPECT_EQ(d["to_session_id"], lead);
    EXPECT_NE(d["note"].get<std::string>().find("your delegator"), std::string::npos);
    EXPECT_TRUE(raised.empty());
}

TEST_F(UserNoticeTest, AClaimedIdIsNotTheCaller) {
    session("boss", "/work/shop", "pm");
    const int64_t eng = session("eng", "/work/shop");
    // The call names the engineer only in its arguments: the tool server proved nobody.
    auto r = notify(std::nullopt, {{"title", "t"}, {"body", "b"}, {"from_session_id", eng}, {"from_session", "eng"}});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].name, "unknown");
    EXPECT_FALSE(raised[0].session_id);
    EXPECT_TRUE(sent().empty());
}

TEST_F(UserNoticeTest, AManagersNoticeReachesTheDashboardOnceUntilSomethingChanges) {
    const int64_t mgr = session("boss", "/work/shop", "pm");
    subscribers = 2;
    auto first = notify(mgr, {{"title", "Shipped"}, {"body", "v2 is live"}});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "Notification delivered to desktop app + 2 remote subscriber(s). Read receipt: notify:test-1 "
                      "(delivery_status receipt:\"notify:test-1\").");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].source, "brek.notify_user.boss");
    EXPECT_EQ(raised[0].kind, "report");
    EXPECT_EQ(raised[0].session_id, mgr);

    auto conn = receipts::db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(receipts::report(*conn, "notify:test-1", receipts::State::Seen, "phone", receipts::now_ms()));

    auto again = notify(mgr, {{"title", "Shipped"}, {"body", "v2 is live"}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->starts_with("Not sent again: the user already saw this at ")) << *again;
    EXPECT_EQ(raised.size(), 1u);

    // A person is needed: never held back, and "Human-Gate" is only a report.
    ASSERT_TRUE(notify(mgr, {{"title", "Shipped"}, {"body", "v2 is live"}, {"kind", "human-gate"}}));
    EXPECT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[1].kind, "human-gate");
    auto caps = notify(mgr, {{"title", "Shipped"}, {"body", "v2 is live"}, {"kind", "Human-Gate"}});
    EXPECT_TRUE(caps->starts_with("Not sent again")) << *caps;
}

TEST_F(UserNoticeTest, TheDashboardAnswersForNobodyAndForHubErrors) {
    const int64_t mgr = session("boss", "/work/shop", "pm");
    desktop = false;
    const char* dropped =
        "notification not delivered: the desktop app is not running and no remote subscribers are listening "
        "(notification dropped)";
    EXPECT_EQ(notify(mgr, {{"title", "a"}, {"body", "b"}}).error().message, dropped);
    hub_error = "hub is stopping";
    EXPECT_EQ(notify(mgr, {{"title", "c"}, {"body", "d"}}).error().message, "hub is stopping");
    dashboard_hook().clear();
    EXPECT_EQ(notify(mgr, {{"title", "e"}, {"body", "f"}}).error().message, dropped);
    desktop = true;
    hub_error.reset();
}

TEST_F(UserNoticeTest, CoreNoticesOfEngineersAndDelegatedSessionsStayOffTheDashboard) {
    const int64_t mgr = session("boss", "/work/shop", "pm");
    const int64_t eng = session("eng", "/work/shop");
    auto r = dispatch_notify_user_from(eng, "eng", std::nullopt, "human-gate", "Stuck", "need a key", "brek.test");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fmt::format("Not raised on the user's Dashboard: only Managers reach the user. Report to session {} "
                              "(boss) by converse.",
                              mgr));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].body, "[waiting] Stuck: need a key");

    const int64_t lead = session("lead", "/work/shop");
    ASSERT_TRUE(session_log::set_delegated_by(eng, lead));
    auto d = dispatch_notify_user_from(eng, "eng", std::nullopt, "idle", "Idle", "waiting", "brek.test");
    EXPECT_EQ(*d, fmt::format("Not raised on the user's Dashboard: this session was started by session {} through "
                              "delegate.",
                              lead));
    EXPECT_FALSE(delegated_sender(eng, "eng", std::nullopt, "message"));
    EXPECT_TRUE(delegated_sender(eng, "eng", std::nullopt, "claude-stop"));
    EXPECT_TRUE(raised.empty());

    // A notice of the system itself (no sender) goes to the Dashboard.
    ASSERT_TRUE(dispatch_notify_user("brek-system", std::nullopt, "inbox", "Mail", "1 new", "brek.mail"));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_FALSE(raised[0].session_id);
}

TEST_F(UserNoticeTest, ADelegatedSessionsNoticeGoesToItsDelegatorAsOneMessage) {
    const int64_t lead = session("lead", "/work/other");
    const int64_t helper = session("helper", "/work/other");
    const auto reporter = **session_log::load_session(helper);
    const auto delegator = **session_log::load_session(lead);
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"  Build ", " green ", "[notify_user] Build: green"},
        {"   ", "green", "[notify_user] green"},
        {"Build", "Build green", "[notify_user] Build green"},         // the title is not repeated
        {"Build", "build green", "[notify_user] Build: build green"},  // compared byte for byte
    };
    for (const auto& [title, body, message] : cases) {
        auto r = report_to_delegator(reporter, delegator, title, body);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, fmt::format("Delivered to your delegator, session {} (lead), not the user's Dashboard: a session "
                                  "started through delegate reports to the session that started it.",
                                  lead));
        const auto last = sent().back();
        EXPECT_EQ(last.body, message);
        EXPECT_EQ(last.kind, "message");
        EXPECT_EQ(last.from_session_id, helper);
        EXPECT_EQ(last.to_session_id, lead);
        EXPECT_EQ(last.to_session, "lead");
    }
    EXPECT_TRUE(raised.empty());

    agent_inbox::set_send_backend([](const agent_inbox::Message&) -> Result<int64_t> { return fail("database is locked"); });
    auto refused = report_to_delegator(reporter, delegator, "t", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("could not deliver to your delegator (session {}): database is locked", lead));
}
