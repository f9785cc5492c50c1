#include "recall_hints/recall_hints.h"

#include "base/paths.h"
#include "project_memory/project_memory.h"
#include "research/research.h"
#include "session_log/db.h"
#include "tests/support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace brek;
using namespace brek::recall_hints;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path state() {
    return paths::home() / ".brek";
}

Hint hint(Store store, int64_t id, float score, std::string title = "") {
    return *Hint::make(store, id, title.empty() ? "item " + std::to_string(id) : title, "", std::nullopt, 0, score);
}

std::vector<int64_t> ids(const std::vector<Hint>& hs) {
    std::vector<int64_t> out;
    for (const auto& h : hs) out.push_back(h.id);
    return out;
}

sql::Connection ledger_db() {
    auto conn = *sql::Connection::open_memory();
    EXPECT_TRUE(create_tables(conn));
    return conn;
}

}  // namespace

// ---- records, lines and floors

TEST(RecallHints, StoresParseLoosely) {
    struct Case {
        const char* text;
        std::optional<Store> store;
    } cases[] = {{" Goals ", Store::Goal},  {"HOUSE_RULE", Store::Rule}, {"rule ", Store::Rule},
                 {"memory", Store::Memory}, {"Journal", Store::Journal}, {"research", Store::Research},
                 {"rules2", std::nullopt},  {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_store(c.text), c.store) << c.text;
    for (Store s : {Store::Memory, Store::Journal, Store::Goal, Store::Research, Store::Rule})
        EXPECT_EQ(parse_store(store_name(s)), s);
}

TEST(RecallHints, AgesDatesAndLinesReadAsWritten) {
    struct Age {
        double seconds;
        const char* text;
    } ages[] = {{0, "1 min"},  {59, "1 min"},   {119, "1 min"}, {120, "2 min"}, {3599, "59 min"},
                {3600, "1 h"}, {86399, "23 h"}, {86400, "1 d"}, {-50, "1 min"}, {NAN, "1 min"}};
    for (const auto& a : ages) EXPECT_EQ(age_text(a.seconds), a.text) << a.seconds;
    EXPECT_EQ(day_month(1709769600), "7 Mar");  // 2024-03-07 00:00 UTC

    const double now = 1709769600 + 7200;
    auto beat =
        *Hint::make(Store::Journal, 4, "Shipped the parser", " shop ", std::string(" decision "), now - 7200, 1);
    EXPECT_EQ(beat.line(now), "Related journal beat: Shipped the parser (journal #4, decision, shop, 2 h)");
    beat.extra.reset();
    EXPECT_EQ(beat.line(now), "Related journal beat: Shipped the parser (journal #4, shop, 2 h)");
    auto goal = *Hint::make(Store::Goal, 9, "Faster search", "", std::nullopt, now, 1);
    EXPECT_EQ(goal.line(now), "Related goal: G-9 Faster search (open, this Mac)");
    auto research = *Hint::make(Store::Research, 3, "tabs in yaml", "ignored", std::nullopt, 1709769600, 1);
    EXPECT_EQ(research.line(now + 86400 * 40), "Related research: tabs in yaml (research #3, 7 Mar)");
    auto future = *Hint::make(Store::Memory, 1, "From the future", "", std::nullopt, now + 500, 1);
    EXPECT_EQ(future.line(now), "Related memory: From the future (memory #1, this Mac, 1 min)");
    EXPECT_FALSE(Hint::make(Store::Memory, 1, "\n  \n", "", std::nullopt, 0, 1));

    EXPECT_EQ(message_block({}, now), "");
    EXPECT_EQ(message_block({goal, future}, now),
              "\n\n[brek-recall] Related items exist; fetch one with its get action and the id shown, if useful.\n"
              "Related goal: G-9 Faster search (open, this Mac)\n"
              "Related memory: From the future (memory #1, this Mac, 1 min)");
}

TEST(RecallHints, SwitchFilesTurnHintsOffByPath) {
    EXPECT_TRUE(enabled(false));
    EXPECT_TRUE(enabled(true));
    write(state() / "recall.off.A", "");
    EXPECT_TRUE(enabled(false));
    EXPECT_FALSE(enabled(true));
    std::filesystem::remove(state() / "recall.off.A");
    write(state() / "recall.off.inbound", "on");  // the content is never read
    EXPECT_FALSE(enabled(false));
    EXPECT_TRUE(enabled(true));
    write(state() / "recall.off", "");
    EXPECT_FALSE(enabled(true));
    ::unsetenv("HOME");
    EXPECT_TRUE(enabled(false));
    EXPECT_EQ(min_floor(), 0.84f);
}

TEST(RecallHints, TheFloorComesFromTheFirstSourceThatGivesANumber) {
    EXPECT_EQ(min_floor(), 0.84f);
    write(state() / "recall.floor", " 0.9\n");
    EXPECT_FLOAT_EQ(min_floor(), 0.9f);
    write(state() / "user" / "config.json", R"({"recall": {"hint_floor": "0.75"}})");
    EXPECT_FLOAT_EQ(min_floor(), 0.9f) << "a string falls through";
    write(paths::home() / ".local" / "share" / "BrekTerminal" / "config.json", R"({"recall": {"hint_floor": 0.95}})");
    EXPECT_FLOAT_EQ(min_floor(), 0.95f);
    write(state() / "user" / "config.json", R"({"recall": {"hint_floor": 0.5}})");
    EXPECT_FLOAT_EQ(min_floor(), 0.70f);
    write(state() / "user" / "config.json", R"({"recall": {"hint_floor": 2}})");
    EXPECT_FLOAT_EQ(min_floor(), 0.99f);
    write(state() / "user" / "config.json", R"({"recall": {"hint_floor": 1e39}})");
    EXPECT_EQ(min_floor(), 0.84f) << "not finite as a float";

    EXPECT_EQ(hint_floor_from(std::string("not json"), std::string("{\"recall\": 3}"), std::string("abc")),
              std::nullopt);
    EXPECT_EQ(hint_floor_from(std::nullopt, std::nullopt, std::string("0.8")), 0.8f);
}

TEST(RecallHints, PercentilesAndStoreFloors) {
    EXPECT_EQ(percentile({1, 2, 3, 4}, 0.5), 2.0f);
    EXPECT_EQ(percentile({4, 3, 2, 1}, 0), 1.0f);
    EXPECT_EQ(percentile({1, 2, 3, 4}, 1), 4.0f);
    EXPECT_EQ(percentile({1, 2, 3, 4}, 7), 4.0f);
    EXPECT_EQ(percentile({NAN}, 0.5), std::nullopt);
    EXPECT_EQ(percentile({NAN, 5, INFINITY}, 0.5), 5.0f);

    std::vector<float> nineteen(19, 0.5f);
    EXPECT_EQ(floors_from(nineteen), std::make_pair(0.88f, 0.92f));
    std::vector<float> scores;
    for (int i = 1; i <= 100; ++i) scores.push_back(float(i) / 100);
    EXPECT_EQ(floors_from(scores), std::make_pair(0.95f, 0.99f));

    auto conn = ledger_db();
    const double now = 1'800'000'000;
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(log_search_score(conn, Store::Memory, float(i) / 100, now - 10));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(log_search_score(conn, Store::Memory, 0.01f, now - 2592000 - 1));
    ASSERT_TRUE(log_search_score(conn, Store::Memory, NAN, now));
    EXPECT_EQ(floors(conn, Store::Memory, now), std::make_pair(0.95f, 0.99f)) << "old scores and NaN left out";
    EXPECT_EQ(floors(conn, Store::Research, now), std::make_pair(0.88f, 0.92f));
}

// ---- the ledger

TEST(RecallLedger, ShownRowsGiveTheStateThatSelectionExcludes) {
    auto conn = ledger_db();
    const double now = 1'800'000'000;
    ASSERT_TRUE(record_shown(conn, 7, {hint(Store::Memory, 1, 0.9f), hint(Store::Rule, 2, 0.8f)}, false, now - 100));
    ASSERT_TRUE(record_shown(conn, 7, {hint(Store::Research, 3, 0.9f)}, true, now - 100));
    ASSERT_TRUE(record_shown(conn, 7, {hint(Store::Memory, 4, 0.9f)}, false, now - 3700));
    ASSERT_TRUE(record_shown(conn, 8, {hint(Store::Memory, 5, 0.9f)}, false, now));
    ASSERT_TRUE(conn.execute("INSERT INTO cs_recall_fetched VALUES (7, 'goals', 6, ?1), (7, 'bogus', 9, ?1)", now));
    auto s = ledger_state(conn, 7, now);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seen,
              (std::set<Pair>{
                  {Store::Memory, 1}, {Store::Rule, 2}, {Store::Research, 3}, {Store::Memory, 4}, {Store::Goal, 6}}));
    EXPECT_EQ(s->recent, 2) << "brief rows and rows older than an hour are not counted";
}

TEST(RecallLedger, FoundOpenedAndUserOpenedKeepTheirFirstTimes) {
    auto conn = ledger_db();
    const double t = 1'800'000'000;
    ASSERT_TRUE(record_shown(conn, 7, {hint(Store::Memory, 1, 1), hint(Store::Memory, 4, 1), hint(Store::Memory, 5, 1)},
                             false, t));
    auto col = [&](const char* column, int64_t row) {
        return *conn.query_int(std::string("SELECT CAST(") + column +
                                   " AS INTEGER) FROM cs_recall_shown "
                                   "WHERE row_id = ?1",
                               row);
    };
    // The fourth result does not count; the first does.
    EXPECT_EQ(record_found(conn, 7, Store::Memory, {9, 8, 7, 4}, t + 600), 0);
    EXPECT_EQ(record_found(conn, 7, Store::Memory, {4}, t + 600), 1);
    EXPECT_EQ(record_found(conn, 7, Store::Memory, {}, t + 600), 0);
    EXPECT_EQ(record_found(conn, 7, Store::Rule, {5}, t + 600), 0) << "another store";
    EXPECT_EQ(record_found(conn, 8, Store::Memory, {5}, t + 600), 0) << "another session";
    // Opened first: a later search leaves found_at NULL.
    EXPECT_EQ(record_agent_open(conn, 7, Store::Memory, 1, t + 60), 1);
    EXPECT_EQ(record_found(conn, 7, Store::Memory, {1}, t + 120), 0);
    EXPECT_EQ(col("found_at", 1), std::nullopt);
    // A second fetch moves the fetched time and keeps the first opened time.
    EXPECT_EQ(record_agent_open(conn, 7, Store::Memory, 1, t + 300), 0);
    EXPECT_EQ(col("opened_at", 1), int64_t(t + 60));
    EXPECT_EQ(*conn.query_int("SELECT CAST(at AS INTEGER) FROM cs_recall_fetched WHERE row_id = 1"), int64_t(t + 300));
    // Fetched 61 minutes after the hint: recorded as fetched, not as opened.
    EXPECT_EQ(record_agent_open(conn, 7, Store::Memory, 5, t + 3660), 0);
    EXPECT_EQ(col("opened_at", 5), std::nullopt);
    EXPECT_TRUE(ledger_state(conn, 7, t + 3660)->seen.contains({Store::Memory, 5}));
    // The user's opens: no window, the first time kept.
    ASSERT_TRUE(record_user_open(conn, 7, Store::Memory, 5, t + 90000));
    ASSERT_TRUE(record_user_open(conn, 7, Store::Memory, 5, t + 99000));
    EXPECT_EQ(col("user_opened_at", 5), int64_t(t + 90000));

    auto c = counts(conn);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rows, 3);
    EXPECT_EQ(c->opened, 1);
    EXPECT_EQ(c->found, 1);
    EXPECT_EQ(c->user_opened, 1);
}

TEST(RecallLedger, SharedConnectionNotesAndTheUsersOpen) {
    ASSERT_TRUE(session_log::open_db());
    ASSERT_TRUE(with_rw([](sql::Connection& conn) {
        return record_shown(conn, 7, {hint(Store::Memory, 1, 1), hint(Store::Research, 2, 1)}, false, now_unix());
    }));
    // A NaN score writes no score row but still marks what the search found.
    note_search(7, Store::Memory, true, {1}, NAN);
    note_search(std::nullopt, Store::Research, true, {2}, 0.7f);
    brek::testing::LogCapture logs;
    note_agent_open(7, Store::Research, 2);
    note_agent_open(std::nullopt, Store::Memory, 1);
    {
        auto rw = *session_log::shared_rw();
        EXPECT_EQ(*rw->query_int("SELECT COUNT(*) FROM cs_recall_scores"), 1);
        EXPECT_EQ(*rw->query_int("SELECT COUNT(found_at) FROM cs_recall_shown WHERE row_id = 1"), 1);
        EXPECT_EQ(*rw->query_int("SELECT COUNT(opened_at) FROM cs_recall_shown WHERE row_id = 2"), 1);
    }
    EXPECT_EQ(logs.lines().back(), "recall_hints: session 7 opened hinted research #2");

    // A gone research id answers its missing-item text and writes nothing.
    auto gone = user_open(7, Store::Research, 999);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "no research #999");
    EXPECT_EQ(user_open(7, Store::Memory, 1).error().message, "no memory #1");
    EXPECT_EQ(user_open(7, Store::Goal, 3).error().message, "no goal G-3");
    EXPECT_EQ(user_open(7, Store::Rule, 3).error().message, "no rule #3");

    std::optional<int64_t> id;
    {
        auto rw = *session_log::shared_rw();
        ASSERT_TRUE(research::create_table(rw.conn()));
        ASSERT_TRUE(
            rw->execute("INSERT INTO research_cache (query, content, source, created_at) "
                        "VALUES ('why tabs break yaml', 'YAML forbids tabs for indentation.', 'web', 1709769600)"));
        id = rw->last_insert_rowid();
    }
    auto opened = user_open(7, Store::Research, *id);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)["title"], "why tabs break yaml");
    EXPECT_EQ((*opened)["body"], "YAML forbids tabs for indentation.");
    EXPECT_EQ((*opened)["meta"], fmt::format("research #{} · 7 Mar", *id));
}

// ---- hints for deliveries

namespace {

agent_inbox::InboxEntry row(int64_t id, std::string body = "why does the parser choke on tabs in yaml",
                            std::string kind = "message", std::optional<int64_t> to = 7) {
    agent_inbox::InboxEntry e;
    e.id = id;
    e.from_session = "lead";
    e.from_machine = "local";
    e.to_session = "eng";
    e.to_machine = "local";
    e.body = std::move(body);
    e.kind = std::move(kind);
    e.status = "unread";
    e.to_session_id = to;
    return e;
}

// A recall service that answers from a table by message text, counts its
// calls and can be held until the test lets it go.
class StandInRecall {
public:
    StandInRecall() {
        detail::Recall r;
        r.inbound = [this](const std::string& session, const std::string&, const std::string& text, int kind,
                           size_t limit) {
            EXPECT_EQ(session, "eng");
            EXPECT_EQ(limit, 4u);
            std::unique_lock lock(m_lock);
            ++m_calls;
            m_kinds.push_back(kind);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_held; });
            auto it = m_answers.find(text);
            return it == m_answers.end() ? m_default : it->second;
        };
        r.brief = [this](int64_t, const std::string&, size_t limit) {
            EXPECT_EQ(limit, 5u);
            std::unique_lock lock(m_lock);
            ++m_calls;
            if (m_brief_delay.count()) {
                lock.unlock();
                std::this_thread::sleep_for(m_brief_delay);
                lock.lock();
            }
            return m_default;
        };
        detail::set_recall(std::move(r));
    }
    void answer(std::vector<Hint> hints) {
        std::lock_guard lock(m_lock);
        m_default = std::move(hints);
    }
    void answer(const std::string& text, std::vector<Hint> hints) {
        std::lock_guard lock(m_lock);
        m_answers[text] = std::move(hints);
    }
    void hold() {
        std::lock_guard lock(m_lock);
        m_held = true;
    }
    void release() {
        std::lock_guard lock(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    void wait_calls(int n) {
        std::unique_lock lock(m_lock);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls >= n; }));
    }
    int calls() {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    std::vector<int> kinds() {
        std::lock_guard lock(m_lock);
        return m_kinds;
    }
    void brief_delay(std::chrono::milliseconds d) {
        std::lock_guard lock(m_lock);
        m_brief_delay = d;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_calls = 0;
    std::vector<int> m_kinds;
    std::vector<Hint> m_default;
    std::map<std::string, std::vector<Hint>> m_answers;
    std::chrono::milliseconds m_brief_delay{0};
};

std::vector<Hint> three() {
    return {hint(Store::Memory, 1, 0.80f, "Tabs are banned in yaml"), hint(Store::Research, 2, 0.95f, "yaml tabs"),
            hint(Store::Rule, 3, 0.90f, "Use two spaces")};
}

int64_t ledger_rows(const char* where = "1") {
    auto rw = session_log::shared_rw();
    if (!rw || !create_tables(rw->conn())) return -1;
    auto n = rw->conn().query_int(std::string("SELECT COUNT(*) FROM cs_recall_shown WHERE ") + where);
    return n ? n->value_or(0) : -1;
}

class DeliveryHints : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_log::open_db()); }
    void TearDown() override { detail::wait_idle(); }
    StandInRecall recall;
};

}  // namespace

TEST(RecallDelivery, OnlyMessagesWorthRecallingBecomeJobs) {
    struct Case {
        agent_inbox::InboxEntry row;
        bool qualifies;
    } cases[] = {
        {row(1), true},
        {row(1, "why does the parser choke", "report"), true},
        {row(1, "[voice:transcript] why does the parser choke", "voice_transcript"), true},
        {row(1, std::string(1 << 20, 'a'), "user_typed"), true},
        {row(1, "why does the parser choke", "system_nudge"), false},
        {row(1, "why does the parser choke", "message", std::nullopt), false},
        {row(1, "1234567"), false},
        {row(1, "  12345678  "), true},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(Job::from_row(c.row)), c.qualifies) << c.row.kind << c.row.body.size();
    auto ambient = row(1);
    ambient.from_session = "brek-ambient";
    EXPECT_FALSE(Job::from_row(ambient));

    auto job = Job::from_row(row(5, "[mesh:lead] why does the parser choke"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->inbox_id, 5);
    EXPECT_EQ(job->session_id, 7);
    EXPECT_EQ(job->kind, 2);
}

TEST(RecallDelivery, SelectionSortsSkipsAndCaps) {
    auto hs = three();
    hs.push_back(hint(Store::Research, 2, 0.99f));  // the same item again
    EXPECT_EQ(ids(select(hs, {}, 0, 2, true, 12)), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(ids(select(hs, {{Store::Research, 2}}, 0, 2, true, 12)), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(ids(select(hs, {}, 11, 2, true, 12)), (std::vector<int64_t>{2}));
    EXPECT_TRUE(select(hs, {}, 15, 2, true, 12).empty());
    EXPECT_EQ(ids(select(hs, {}, 15, 5, false, 12)), (std::vector<int64_t>{2, 3, 1}));
    std::vector<Hint> tied{hint(Store::Memory, 5, 0.5f), hint(Store::Memory, 6, 0.5f)};
    EXPECT_EQ(ids(select(tied, {}, 0, 1, false, 0)), (std::vector<int64_t>{5})) << "equal scores keep their order";
}

TEST_F(DeliveryHints, PrefetchedHintsRideTheDeliveryAndARetryGetsTheSameBlock) {
    recall.answer(three());
    prefetch(row(1));
    detail::wait_idle();
    const std::string block = attach_for_delivery(row(1));
    EXPECT_EQ(block, message_block({three()[1], three()[2]}, now_unix()));
    EXPECT_EQ(attach_for_delivery(row(1)), block);
    detail::wait_idle();
    EXPECT_EQ(recall.calls(), 1) << "the second delivery starts no job";
    EXPECT_EQ(ledger_rows("trigger = 'inbound' AND session_id = 7"), 2);
    // Shown once, never again to this session: the next message gets the third item alone.
    prefetch(row(2, "and the parser again fails on tabs"));
    detail::wait_idle();
    EXPECT_EQ(attach_for_delivery(row(2, "and the parser again fails on tabs")),
              message_block({three()[0]}, now_unix()));
}

TEST_F(DeliveryHints, ItemsInTheLedgerAreNeverHintedAgain) {
    {
        auto rw = *session_log::shared_rw();
        ASSERT_TRUE(create_tables(rw.conn()));
        ASSERT_TRUE(record_agent_open(rw.conn(), 7, Store::Research, 2, now_unix() - 7200));
        ASSERT_TRUE(record_shown(rw.conn(), 7, {three()[2]}, true, now_unix() - 7200));
    }
    recall.answer(three());
    prefetch(row(1));
    detail::wait_idle();
    EXPECT_EQ(attach_for_delivery(row(1)), message_block({three()[0]}, now_unix()));
}

TEST_F(DeliveryHints, HintsThatFinishLateRideTheNextDelivery) {
    recall.answer("why does the parser choke on tabs in yaml", three());
    recall.hold();
    prefetch(row(1));
    recall.wait_calls(1);
    EXPECT_EQ(attach_for_delivery(row(1)), "") << "a delivery never waits";
    recall.release();
    detail::wait_idle();
    EXPECT_EQ(attach_for_delivery(row(2, "something else entirely")),
              message_block({three()[1], three()[2]}, now_unix()));
    EXPECT_EQ(attach_for_delivery(row(1)), "") << "the first row keeps its empty block";
}

TEST_F(DeliveryHints, NoSessionGetsMoreThanTwelveLinesAnHour) {
    for (int64_t i = 1; i <= 7; ++i) {
        const std::string text = "question number " + std::to_string(i) + " about the parser";
        recall.answer(text, {hint(Store::Memory, i * 10, 0.9f), hint(Store::Memory, i * 10 + 1, 0.8f)});
        prefetch(row(i, text));
        detail::wait_idle();
        const std::string block = attach_for_delivery(row(i, text));
        if (i <= 6)
            EXPECT_NE(block, "") << i;
        else
            EXPECT_EQ(block, "") << "twelve lines shown already";
    }
}

TEST_F(DeliveryHints, AThirdComputationWhileTwoRunIsDropped) {
    recall.answer(three());
    recall.hold();
    prefetch(row(1));
    prefetch(row(2, "the second question about yaml"));
    recall.wait_calls(2);
    EXPECT_EQ(detail::in_flight(), 2u);
    prefetch(row(3, "the third question about yaml"));
    recall.release();
    detail::wait_idle();
    EXPECT_EQ(recall.calls(), 2);
    EXPECT_EQ(detail::in_flight(), 0u);
}

TEST_F(DeliveryHints, SwitchedOffOrUnableToStartMeansNoHintsAndNoLoss) {
    recall.answer(three());
    write(state() / "recall.off.inbound", "");
    prefetch(row(1));
    EXPECT_EQ(attach_for_delivery(row(1)), "");
    std::filesystem::remove(state() / "recall.off.inbound");
    detail::wait_idle();
    EXPECT_EQ(recall.calls(), 0);

    detail::set_thread_start_fails(true);
    prefetch(row(2, "the second question about yaml"));
    EXPECT_EQ(attach_for_delivery(row(2, "the second question about yaml")), "");
    detail::set_thread_start_fails(false);
    EXPECT_EQ(attach_for_delivery(row(2, "the second question about yaml")), "") << "its cached empty block";
    detail::wait_idle();
    EXPECT_EQ(recall.calls(), 0);
    EXPECT_EQ(detail::in_flight(), 0u);
}

// ---- hints for briefs

TEST_F(DeliveryHints, BriefHintsComeInTimeOrNotAtAll) {
    std::vector<Hint> seven;
    for (int64_t i = 1; i <= 7; ++i) seven.push_back(hint(Store::Memory, i, float(i) / 10));
    seven.push_back(hint(Store::Memory, 7, 0.1f));
    recall.answer(seven);
    EXPECT_TRUE(brief_hints(1, "fix it").empty());
    EXPECT_EQ(recall.calls(), 0) << "a short task starts nothing";

    auto got = brief_hints(1, "make the parser accept tabs");
    EXPECT_EQ(ids(got), (std::vector<int64_t>{7, 6, 5, 4, 3}));
    const double now = now_unix();
    const std::string block = brief_block(seven, now);
    EXPECT_TRUE(
        block.starts_with("\n\nRELATED (fetch if useful: `memory get id:<n>`, `research get id:<n>`; hints "
                          "only, not content)\n"));
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 2 + 5);
    EXPECT_EQ(brief_block({}, now), "");

    write(state() / "recall.off.A", "");
    EXPECT_TRUE(brief_hints(1, "make the parser accept tabs").empty());
    std::filesystem::remove(state() / "recall.off.A");

    brek::testing::LogCapture logs;
    detail::set_brief_wait_ms(50);
    recall.brief_delay(std::chrono::milliseconds(300));
    EXPECT_TRUE(brief_hints(1, "make the parser accept tabs").empty());
    EXPECT_EQ(logs.lines().back(), "recall_hints: brief hints not ready in 50 ms; brief goes without");
    detail::wait_idle();
    detail::set_brief_wait_ms(400);
}

TEST_F(DeliveryHints, BriefHintsAreRecordedButNotCountedAgainstTheHour) {
    note_brief_shown(9, {});
    detail::wait_idle();
    EXPECT_EQ(ledger_rows(), 0);
    note_brief_shown(9, three());
    detail::wait_idle();
    EXPECT_EQ(ledger_rows("trigger = 'brief' AND session_id = 9"), 3);
    auto ro = session_log::shared_ro();
    ASSERT_TRUE(ro);
    auto s = ledger_state(*ro, 9, now_unix());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->recent, 0);
    EXPECT_EQ(s->seen.size(), 3u);
}
