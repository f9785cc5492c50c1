// The pull inbox store: inboxes, kept mails, caps, clearing, claiming, and
// the settings entry's parsing.

#include "pull_inbox/mail.h"
#include "pull_inbox/poll.h"
#include "pull_inbox/settings.h"
#include "pull_inbox/store.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace brek;
using namespace brek::pull_inbox;

namespace {

class PullInboxStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = sql::Connection::open_memory();
        ASSERT_TRUE(c);
        conn = std::move(*c);
    }
    int64_t add(const std::string& account = "me@example.com", int64_t interval = 300) {
        NewInbox n;
        n.kind = "gmail";
        n.account = account;
        n.keychain_service = std::string(kLegacyKeychainService);
        n.interval_secs = interval;
        auto id = add_inbox(conn, n);
        EXPECT_TRUE(id) << id.error().message;
        return *id;
    }
    Inbox inbox(int64_t id) { return **get_inbox(conn, id); }
    static Mail mail(const std::string& msgid, size_t snippet = 10) {
        Mail m;
        m.msgid = msgid;
        m.from = "a@b.c";
        m.subject = "s";
        m.snippet = std::string(snippet, 'x');
        return m;
    }
    sql::Connection conn;
};

}  // namespace

TEST_F(PullInboxStore, IntervalsMoveThePendingPollOnlyForward) {
    const int64_t id = add("me@example.com", 3600);
    const double first = *inbox(id).next_poll;
    ASSERT_TRUE(*set_interval(conn, id, 7200));
    EXPECT_DOUBLE_EQ(*inbox(id).next_poll, first);
    ASSERT_TRUE(*set_interval(conn, id, 300));
    EXPECT_LT(*inbox(id).next_poll, first - 3000);
    EXPECT_EQ(inbox(id).interval_secs, 300);

    // A short interval still schedules the first poll at least a minute out.
    const int64_t quick = add("q@example.com", 5);
    EXPECT_GE(*inbox(quick).next_poll - now_secs(), 59);

    ASSERT_TRUE(store(conn, inbox(id), {mail("1")}, now_secs()));
    EXPECT_TRUE(*remove_inbox(conn, id));
    const Inbox off = inbox(id);
    EXPECT_FALSE(off.active);
    EXPECT_EQ(off.next_poll, std::nullopt);
    EXPECT_FALSE(*remove_inbox(conn, id));
    EXPECT_FALSE(*set_interval(conn, id, 600));
    EXPECT_FALSE(*set_senders(conn, id, "x", std::nullopt));
    EXPECT_EQ(usage(conn, id)->first, 0);
    ASSERT_EQ(list_inboxes(conn)->size(), 1u);
    EXPECT_EQ(list_inboxes(conn)->front().id, quick);
}

TEST_F(PullInboxStore, SendersAreReplacedOnlyWhenGiven) {
    const int64_t id = add();
    ASSERT_TRUE(*set_senders(conn, id, "a@x.com", "spam.com"));
    ASSERT_TRUE(*set_senders(conn, id, std::nullopt, "other.com"));
    EXPECT_EQ(inbox(id).allow_senders, "a@x.com");
    EXPECT_EQ(inbox(id).block_senders, "other.com");
    EXPECT_EQ(clean_senders("Foo@X.com; bar@y.com,,\tfoo@x.com\u00a0ÄB@Z.de\n"), "foo@x.com, bar@y.com, äb@z.de");
}

TEST_F(PullInboxStore, SameMailIsStoredOnceAndNewOnlyTheFirstTime) {
    const Inbox in = inbox(add());
    Mail m = mail("777", 700);
    m.thrid = "255";
    m.labels = {"\\Important", "Work"};
    auto first = store(conn, in, {m, mail("778")}, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(store(conn, in, {m}, 200)->size(), 0u);
    auto item = **get_item(conn, first->front());
    EXPECT_EQ(item.labels, "\\Important Work");
    EXPECT_EQ(item.snippet, std::string(600, 'x') + "…");
    EXPECT_TRUE(item.link.ends_with("authuser=me@example.com#all/ff"));
    // The same mail in another inbox is another item.
    EXPECT_EQ(store(conn, inbox(add("you@example.com")), {m}, 300)->size(), 1u);
}

TEST_F(PullInboxStore, CapsDeleteOldestAndCountThem) {
    const Inbox in = inbox(add());
    std::vector<Mail> mails;
    for (int i = 0; i < 510; ++i) mails.push_back(mail(std::to_string(1000 + i)));
    ASSERT_TRUE(store(conn, in, mails, 1));
    EXPECT_EQ(*enforce_caps(conn, in.id, kMaxItems, kMaxSize, 2), 10);
    EXPECT_EQ(inbox(in.id).dropped_count, 10);
    auto items = *list_items(conn, in.id, false, 1000);
    ASSERT_EQ(items.size(), 500u);
    EXPECT_EQ(items.back().external_id, "1010");

    const Inbox big = inbox(add("big@example.com"));
    ASSERT_TRUE(store(conn, big, {mail("1", 600)}, 1));
    EXPECT_EQ(*enforce_caps(conn, big.id, 500, 100, 2), 1);
    EXPECT_EQ(usage(conn, big.id)->first, 0);
}

TEST_F(PullInboxStore, ClearedItemsStayReadableForSevenDays) {
    const Inbox in = inbox(add());
    const double day = 86400;
    auto ids = *store(conn, in, {mail("1"), mail("2")}, 0);
    EXPECT_EQ(*clear(conn, ids[0], std::nullopt, 0), 1);
    EXPECT_EQ(*clear(conn, ids[0], std::nullopt, 5), 0);
    EXPECT_EQ(list_items(conn, std::nullopt, false, 10)->size(), 1u);
    auto cleared = *read_item(conn, ids[0]);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->read);
    EXPECT_EQ(list_items(conn, in.id, true, 10)->size(), 1u);

    EXPECT_EQ(*enforce_caps(conn, in.id, 500, kMaxSize, 6 * day), 0);
    EXPECT_EQ(*enforce_caps(conn, in.id, 500, kMaxSize, 7 * day), 1);
    EXPECT_EQ(inbox(in.id).dropped_count, 1);
    EXPECT_EQ(*clear(conn, std::nullopt, in.id, 8 * day), 1);
}

TEST_F(PullInboxStore, RecordsSerialiseInTheirOrder) {
    const Inbox in = inbox(add());
    std::string keys;
    const auto json = inbox_json(in);
    for (const auto& [k, v] : json.items()) keys += k + " ";
    EXPECT_EQ(keys,
              "id kind account keychain_service owner_session_id owner_project interval_secs allow_senders "
              "block_senders uidvalidity uidnext next_poll last_poll last_status polls_total polls_unchanged "
              "filtered_count dropped_count active ");
    EXPECT_EQ(inbox_json(in)["uidnext"], nullptr);
    EXPECT_EQ(item_json(Item{}).size(), 12u);
}

TEST_F(PullInboxStore, DefaultAccountComesFromTheSavedNames) {
    EXPECT_EQ(default_protected_account({"gmail-smtp:zed@x.com", "gmail-amy@x.com", "gmail-work", "other"}),
              "amy@x.com");
    EXPECT_EQ(default_protected_account({"gmail-work"}), std::nullopt);
    EXPECT_EQ(protected_names("a@b"), (std::vector<std::string>{"gmail-smtp:a@b", "gmail-a@b"}));
}

TEST(PullInboxClaim, EachDueSlotIsClaimedOnceAcrossConnections) {
    brek::testing::TestHome home;
    const auto path = (home.home() / "claim.db").string();
    auto setup = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->exec("PRAGMA journal_mode=WAL"));
    for (int i = 0; i < 20; ++i) {
        NewInbox n{"gmail", "u" + std::to_string(i) + "@x", "s", std::nullopt, std::nullopt, 30, "", ""};
        ASSERT_TRUE(add_inbox(*setup, n));
    }
    ASSERT_TRUE(setup->exec("UPDATE pull_inboxes SET next_poll = 0"));
    // Two connections stand for two processes sharing the file.
    std::atomic<int> claimed{0};
    auto claimer = [&] {
        auto c = sql::Connection::open(path, sql::OpenMode::ReadWrite);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->set_busy_timeout(5000));
        for (int round = 0; round < 5; ++round) {
            auto due = claim_due(*c, 1000);
            ASSERT_TRUE(due) << due.error().message;
            claimed += int(due->size());
        }
    };
    std::thread a(claimer), b(claimer);
    a.join();
    b.join();
    EXPECT_EQ(claimed, 20);
    // An interval of 30 s is still claimed at most once a minute.
    EXPECT_EQ(claim_due(*setup, 1059)->size(), 0u);
    EXPECT_EQ(claim_due(*setup, 1060)->size(), 20u);
}

TEST(PullInboxSettings, RequestsParseToActionsOrTheirErrors) {
    struct Case {
        std::string request, error;
    } errors[] = {
        {"{nope", ""},
        {R"({"action":"on","account":"  nobody "})", "missing 'account'"},
        {R"({"action":"off"})", "missing 'inbox_id'"},
        {R"({"action":"off","inbox_id":0})", "missing 'inbox_id'"},
        {R"({"action":"every","inbox_id":-3})", "missing 'inbox_id'"},
        {R"({"action":"filters","inbox_id":"4"})", "missing 'inbox_id'"},
        {R"({"action":"delete","inbox_id":4})", "unknown action 'delete'"},
        {R"({"inbox_id":4})", "unknown action ''"},
        {R"([1,2])", "unknown action ''"},
    };
    for (const auto& c : errors) {
        auto parsed = parse_settings_inbox(c.request);
        ASSERT_FALSE(parsed) << c.request;
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.error().message.starts_with("bad request: ")) << parsed.error().message;
        } else {
            EXPECT_EQ(parsed.error().message, c.error);
        }
    }
    struct Minutes {
        std::string value;
        int64_t minutes;
    } minutes[] = {{"2", 5},       {"100000", 1440}, {"\"45\"", 30}, {"12.5", 30},
                   {"45", 45},     {"null", 30},     {"-7", 5},      {"18446744073709551615", 30}};
    for (const auto& m : minutes) {
        auto on = parse_settings_inbox(R"({"action":"on","account":" Me@Example.COM ","every_minutes":)" + m.value + "}");
        ASSERT_TRUE(on) << m.value;
        EXPECT_EQ(std::get<SettingsOn>(*on).account, "me@example.com");
        EXPECT_EQ(std::get<SettingsOn>(*on).every_minutes, m.minutes) << m.value;
    }
    auto filters = parse_settings_inbox(R"({"action":"filters","inbox_id":4,"allow":"A@x.com B@y.com"})");
    ASSERT_TRUE(filters);
    EXPECT_EQ(std::get<SettingsFilters>(*filters).allow, "a@x.com, b@y.com");
    EXPECT_EQ(std::get<SettingsFilters>(*filters).block, "");
}
