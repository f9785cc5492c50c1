#include "agent_inbox/agent_inbox.h"
#include "inbox_receipts/inbox_receipts.h"
#include "receipts/receipts.h"
#include "tests/registry_fixture.h"

#include <nlohmann/json.hpp>

#include <thread>

using namespace brek;
using brek::testing::RegistryTest;

namespace {

class Receipts : public RegistryTest {
protected:
    sql::Connection conn() {
        auto c = receipts::db();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    nlohmann::json row(const std::string& key) {
        auto r = receipts::lookup(key);
        return r ? *r : nlohmann::json();
    }
    // A phone inbox row (or one to another address), created `age_s` seconds ago.
    int64_t inbox_row(const std::string& body, std::optional<int64_t> from_id = 7, const std::string& to = "user-phone",
                      const std::string& to_machine = "ios", int64_t age_s = 0) {
        auto c = agent_inbox::conn();
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->execute("INSERT INTO agent_inbox (from_session, from_machine, to_session, to_machine, body, kind, "
                               "status, created_at, from_session_id) VALUES ('api', 'local', ?1, ?2, ?3, 'message', "
                               "'unread', strftime('%s','now') - ?4, NULL)",
                               to, to_machine, body, age_s));
        const int64_t id = c->last_insert_rowid();
        // The sender's id is kept without a registry row behind it.
        EXPECT_TRUE(c->exec("PRAGMA foreign_keys=OFF"));
        EXPECT_TRUE(c->execute("UPDATE agent_inbox SET from_session_id=?1 WHERE id=?2", from_id, id));
        return id;
    }
    std::string status_of(int64_t inbox_id) {
        auto e = agent_inbox::get(inbox_id);
        return e && *e ? (*e)->status : "?";
    }
};

}  // namespace

TEST_F(Receipts, HashAndShortTextNormaliseSpacingAndCase) {
    EXPECT_EQ(receipts::content_hash("Abc", ""), "dc1114cd074914bd");
    EXPECT_EQ(receipts::content_hash("  abc \n", ""), "dc1114cd074914bd");
    EXPECT_EQ(receipts::content_hash("", "abc"), "609f6e36d2405585");
    EXPECT_EQ(receipts::content_hash("\u00C9T\u00C9", "x"), receipts::content_hash("\u00E9t\u00E9", "x"));
    EXPECT_EQ(receipts::short_text("a   b", 60), "a b");
    const std::string hundred(100, 'x');
    EXPECT_EQ(receipts::short_text(hundred, 60), std::string(59, 'x') + "\u2026");
    EXPECT_EQ(receipts::short_text("abc def", 5), "abc\u2026");  // the blank before the cut goes
    EXPECT_EQ(receipts::short_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");  // characters, not bytes
}

TEST_F(Receipts, SameContentKeepsTheReceiptChangedContentStartsItOver) {
    receipts::sent("notify:1", 5, "Build", "finished");
    auto c = conn();
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET sent_ms=1, seen_ms=2, device='iphone' WHERE key='notify:1'"));
    receipts::sent("notify:1", 5, "  build ", "FINISHED");
    EXPECT_EQ(row("notify:1")["sent_ms"], 1);
    EXPECT_EQ(row("notify:1")["state"], "seen");
    receipts::sent("notify:1", 5, "Build", "failed");
    const auto r = row("notify:1");
    EXPECT_EQ(r["state"], "sent");
    EXPECT_TRUE(r["device"].is_null());
    EXPECT_GT(r["sent_ms"].get<int64_t>(), 1);
}

TEST_F(Receipts, SeenRecentlyHoldsForThirtyMinutesAndMatchesTheSession) {
    receipts::sent("notify:a", 5, "Deploy", "done");
    receipts::sent("notify:b", std::nullopt, "Deploy", "done");
    auto c = conn();
    const int64_t now = receipts::now_ms();
    // Seen 29 minutes ago on a device: refused with the time and device.
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET seen_ms=?1, device='iphone' WHERE key='notify:a'", now - 29 * 60'000));
    auto refusal = receipts::seen_recently(5, "deploy", "DONE");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "Not sent again: the user already saw this at " + receipts::local_clock(now - 29 * 60'000) +
                            " on iphone (receipt notify:a). Send it again only if something changed.");
    EXPECT_FALSE(receipts::seen_recently(6, "Deploy", "done"));   // another session
    EXPECT_FALSE(receipts::seen_recently(5, "done", "Deploy"));   // words moved between the parts
    EXPECT_FALSE(receipts::seen_recently(std::nullopt, "Deploy", "done"));  // NULL matches only NULL, unseen
    // 31 minutes ago: too old. Only delivered: never counts. Heard: counts.
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET seen_ms=?1 WHERE key='notify:a'", now - 31 * 60'000));
    EXPECT_FALSE(receipts::seen_recently(5, "Deploy", "done"));
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET delivered_ms=?1 WHERE key='notify:b'", now));
    EXPECT_FALSE(receipts::seen_recently(std::nullopt, "Deploy", "done"));
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET heard_ms=?1 WHERE key='notify:b'", now));
    EXPECT_TRUE(receipts::seen_recently(std::nullopt, "Deploy", "done"));
}

TEST_F(Receipts, SessionListsAreNewestFirstWithTheLimitClamped) {
    for (int i = 0; i < 3; ++i) receipts::sent("k" + std::to_string(i), 9, "t", std::to_string(i));
    auto c = conn();
    ASSERT_TRUE(c.exec("UPDATE msg_receipts SET sent_ms = CAST(substr(key, 2) AS INTEGER) + 100"));
    auto one = receipts::for_session(c, 9, 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["key"], "k2");
    EXPECT_EQ(receipts::session_receipts(9, 1000).size(), 3u);
    // Members in byte order of their names; the hash stays private.
    EXPECT_EQ((*one)[0].dump().substr(0, 17), "{\"delivered_ms\":n");
    EXPECT_FALSE((*one)[0].contains("hash"));
}

TEST_F(Receipts, ReportsOnlyMoveUpAndFillTheEarlierStates) {
    receipts::sent("notify:r", 1, "a", "b");
    auto c = conn();
    auto opened = receipts::report_with(c, "notify:r", receipts::State::Opened, "iphone", 5000);
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, (nlohmann::json{{"state", "opened"}, {"status", "moved"}}));
    auto r = row("notify:r");
    EXPECT_EQ(r["delivered_ms"], 5000);
    EXPECT_EQ(r["seen_ms"], 5000);
    EXPECT_EQ(r["opened_ms"], 5000);
    auto again = receipts::report_with(c, "notify:r", receipts::State::Seen, "ipad", 6000);
    EXPECT_EQ(again.body, (nlohmann::json{{"status", "unchanged"}}));
    EXPECT_EQ(row("notify:r")["device"], "iphone");
    EXPECT_EQ(receipts::report_with(c, "notify:none", receipts::State::Seen, "", 1).status, 404);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, "receipt");
    EXPECT_EQ(ev.back().payload, (nlohmann::json{{"at_ms", 5000}, {"key", "notify:r"}, {"state", "opened"}}));
}

TEST_F(Receipts, BadReportsAndStrangersAreRefused) {
    receipts::sent("notify:x", 1, "a", "b");
    using nlohmann::json;
    struct Case {
        json body;
        receipts::Reporter who;
        uint16_t status;
        const char* word;
    } cases[] = {
        {json{{"key", "notify:x"}, {"state", "Seen"}}, receipts::Reporter::Phone, 400, "bad_body"},
        {json{{"key", "notify:x"}, {"state", "sent"}}, receipts::Reporter::Phone, 400, "bad_body"},
        {json{{"key", "   "}, {"state", "seen"}}, receipts::Reporter::Phone, 400, "bad_body"},
        {json{{"key", std::string(201, 'k')}, {"state", "seen"}}, receipts::Reporter::Phone, 400, "bad_body"},
        {json{{"key", 5}, {"state", "seen"}}, receipts::Reporter::App, 400, "bad_body"},
        {json::array(), receipts::Reporter::App, 400, "bad_body"},
        // An agent never reports for the user: its own message would read as seen.
        {json{{"key", "notify:x"}, {"state", "seen"}}, receipts::Reporter::Other, 403, "forbidden"},
        {json{{"key", std::string(200, 'k')}, {"state", "seen"}}, receipts::Reporter::Phone, 404, "unknown"},
    };
    for (const auto& c : cases) {
        auto reply = receipts::http_report(c.body, c.who);
        EXPECT_EQ(reply.status, c.status) << c.body.dump();
        EXPECT_EQ(reply.body.value("status", ""), c.word) << c.body.dump();
    }
    EXPECT_EQ(row("notify:x")["state"], "sent");
    // A device name of 100 characters is stored as its first 64 (characters, not bytes).
    const std::string device = std::string(60, 'd') + std::string(40, 'e');
    auto ok = receipts::http_report(json{{"key", " notify:x "}, {"state", "delivered"}, {"device", device}},
                                    receipts::Reporter::Phone);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(row("notify:x")["device"], device.substr(0, 64));
}

TEST_F(Receipts, FirstSeenOfAPhoneMessageMarksItReadAndTellsTheSenderOnce) {
    const int64_t id = inbox_row("Build   finished");
    const std::string key = "inbox:" + std::to_string(id);
    using nlohmann::json;
    // "delivered" creates the receipt (sent at the row's creation) and tells nobody.
    EXPECT_EQ(receipts::http_report(json{{"key", key}, {"state", "delivered"}}, receipts::Reporter::Phone).status, 200);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(status_of(id), "unread");
    auto seen = receipts::http_report(json{{"key", key}, {"state", "seen"}, {"device", "iphone"}},
                                      receipts::Reporter::Phone);
    EXPECT_EQ(seen.body, (json{{"state", "seen"}, {"status", "moved"}}));
    EXPECT_EQ(status_of(id), "read");
    (void)receipts::http_report(json{{"key", key}, {"state", "opened"}}, receipts::Reporter::Phone);
    (void)receipts::http_report(json{{"key", key}, {"state", "seen"}}, receipts::Reporter::Phone);
    const auto notes = sent();
    ASSERT_EQ(notes.size(), 1u);
    const auto& n = notes[0];
    EXPECT_EQ(n.from_session, "brek-system");
    EXPECT_EQ(n.to_session, "api");
    EXPECT_EQ(n.to_session_id, 7);
    EXPECT_EQ(n.kind, "system");
    EXPECT_EQ(n.reply_to, id);
    EXPECT_EQ(n.body, "[read] Your message to the user's phone (inbox " + std::to_string(id) +
                          ", \"Build finished\") was read by the user at " +
                          receipts::local_clock(receipts::now_ms()) + " (iphone). Don't send it again.");
    // A key whose row is addressed elsewhere gets no receipt of its own, so 404.
    const int64_t other = inbox_row("x", 7, "api-tests", "local");
    EXPECT_EQ(receipts::http_report(json{{"key", "inbox:" + std::to_string(other)}, {"state", "seen"}},
                                    receipts::Reporter::Phone)
                  .status,
              404);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Receipts, InboxKeysAndPhoneRows) {
    struct Case {
        const char* key;
        std::optional<int64_t> id;
    } cases[] = {{"inbox:42", 42},  {"inbox:007", 7},  {"inbox:+7", 7},     {"inbox:", std::nullopt},
                 {"inbox:0", std::nullopt}, {"inbox:-3", std::nullopt}, {"inbox: 5", std::nullopt},
                 {"inbox:4x", std::nullopt}, {"notify:42", std::nullopt}, {"inbox:99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(inbox_receipts::parse_key(c.key), c.id) << c.key;
    EXPECT_TRUE(inbox_receipts::is_phone_row("user-phone", "ios"));
    EXPECT_FALSE(inbox_receipts::is_phone_row("user-phone", "iOS"));
    EXPECT_FALSE(inbox_receipts::is_phone_row("user-phone", "ios "));
    EXPECT_EQ(inbox_receipts::sender_line("heard", 42, "Build finished", "14:05", "voice"),
              "[heard] Your message to the user's phone (inbox 42, \"Build finished\") was heard by the user over "
              "voice at 14:05 (voice). Don't send it again.");
    EXPECT_EQ(inbox_receipts::sender_line("read", 42, "x", "14:05", ""),
              "[read] Your message to the user's phone (inbox 42, \"x\") was read by the user at 14:05. Don't send it "
              "again.");
}

TEST_F(Receipts, ASpokenLineMarksTheSameSessionsUnreadPhoneMessagesHeard) {
    // Two unread phone messages of session 7 with the line's words, one already
    // seen, one of another session, one too old; all with receipts.
    auto c = conn();
    const int64_t a = inbox_row("Tests are green");
    const int64_t b = inbox_row("tests ARE   green");
    const int64_t seen = inbox_row("Tests are green");
    const int64_t other = inbox_row("Tests are green", 8);
    const int64_t old = inbox_row("Tests are green", 7, "user-phone", "ios", 31 * 60);
    for (int64_t id : {a, b, seen, other, old}) {
        auto e = agent_inbox::get(id);
        ASSERT_TRUE(e && *e);
        ASSERT_TRUE(inbox_receipts::ensure(c, id, "user-phone", "ios", (*e)->from_session_id, (*e)->body,
                                           static_cast<int64_t>((*e)->created_at) * 1000));
    }
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET seen_ms=1, delivered_ms=1 WHERE key=?1", inbox_receipts::key(seen)));
    receipts::spoken(7, "tests are green");
    const auto notes = sent();
    ASSERT_EQ(notes.size(), 2u);
    for (const auto& n : notes) {
        EXPECT_NE(n.body.find("was heard by the user over voice at "), std::string::npos);
        EXPECT_NE(n.body.find("(voice). Don't send it again."), std::string::npos);
    }
    // Heard is not read: the rows stay unread; the heard time is set once.
    EXPECT_EQ(status_of(a), "unread");
    EXPECT_TRUE(receipts::inbox_state(a).heard_ms.has_value());
    EXPECT_TRUE(receipts::inbox_state(b).heard_ms.has_value());
    EXPECT_FALSE(receipts::inbox_state(seen).heard_ms.has_value());
    EXPECT_FALSE(receipts::inbox_state(other).heard_ms.has_value());
    EXPECT_FALSE(receipts::inbox_state(old).heard_ms.has_value());
    receipts::spoken(7, "tests are green");
    EXPECT_EQ(sent().size(), 2u);
    receipts::spoken(std::nullopt, "tests are green");
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Receipts, ConcurrentReportsOnlyEverMoveAReceiptUp) {
    receipts::sent("notify:race", 1, "a", "b");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            auto c = receipts::db();
            ASSERT_TRUE(c);
            const auto state = i % 3 == 0 ? receipts::State::Opened : i % 3 == 1 ? receipts::State::Seen
                                                                                  : receipts::State::Delivered;
            (void)receipts::report(*c, "notify:race", state, "d" + std::to_string(i), 1000 + i);
        });
    for (auto& t : threads) t.join();
    const auto r = row("notify:race");
    EXPECT_EQ(r["state"], "opened");
    for (const char* col : {"delivered_ms", "seen_ms", "opened_ms"}) EXPECT_FALSE(r[col].is_null()) << col;
    // Once written, a time stays: later reports of any level change nothing.
    auto c = conn();
    for (auto s : {receipts::State::Delivered, receipts::State::Seen, receipts::State::Opened})
        EXPECT_EQ(receipts::report(c, "notify:race", s, "late", 9999).value(), receipts::Outcome::Unchanged);
    EXPECT_EQ(row("notify:race"), r);
}

TEST_F(Receipts, TheTwoHundredthRecordPrunesOldReceipts) {
    receipts::sent("old", 1, "a", "b");
    auto c = conn();
    ASSERT_TRUE(c.execute("UPDATE msg_receipts SET sent_ms=?1 WHERE key='old'", receipts::now_ms() - receipts::kThirtyDaysMs - 1));
    for (int i = 1; i < 199; ++i) receipts::sent("n" + std::to_string(i), 1, "a", "b");
    EXPECT_TRUE(receipts::lookup("old"));  // 199 records so far
    receipts::sent("n199", 1, "a", "b");
    EXPECT_FALSE(receipts::lookup("old"));
}
