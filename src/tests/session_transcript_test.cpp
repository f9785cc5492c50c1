#include "session_snapshot/transcript.h"

#include "session_snapshot/page.h"

#include "registry_fixture.h"
#include "session_log/db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace brek;
using namespace brek::session_snapshot;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class SessionTranscriptTest : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        sql("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'here', 'local')");
        sql("INSERT INTO cs_agent_sessions (id, machine_id, tmux_name) VALUES (7, 'local', 'cs1')");
    }
    void turn(int seq, const std::string& role, const std::string& content, double at) {
        sql("INSERT INTO cs_turns (id, session_id, seq, role, content, started_at) VALUES (" +
            std::to_string(100 + seq) + ", 7, " + std::to_string(seq) + ", '" + role + "', '" + content + "', " +
            std::to_string(at) + ")");
    }
    void event(const std::string& kind, const std::string& payload, double at) {
        sql("INSERT INTO cs_events (session_id, kind, payload, ts) VALUES (7, '" + kind + "', " + payload + ", " +
            std::to_string(at) + ")");
    }
    std::vector<std::string> sources(const SessionTranscript& t) {
        std::vector<std::string> out;
        for (const auto& e : t.entries) out.push_back(e.source + "@" + std::to_string(static_cast<int>(e.timestamp)));
        return out;
    }
};

TEST_F(SessionTranscriptTest, TurnSourcesAndIsoTimes) {
    EXPECT_EQ(cs_turn_source("mesh"), "mesh_in");
    EXPECT_EQ(cs_turn_source("human"), "submit");
    EXPECT_EQ(cs_turn_source("agent"), "snapshot");
    EXPECT_EQ(cs_turn_source("Agent"), "event");
    EXPECT_EQ(cs_turn_source(""), "event");

    const std::pair<const char*, std::optional<double>> cases[] = {
        {"2024-03-01T00:00:00Z", 1709251200.0},     {"2024-03-01T00:00:00.5Z", 1709251200.5},
        {"2024-03-01T00:00:00.250", 1709251200.25}, {"1970-01-02T00:00:00", 86400.0},
        {"2024-02-30T00:00:00", 1709251200.0},      {"2024-03-01T00:00:00.x", 1709251200.0},
        {"2024-03-01 00:00:00", std::nullopt},      {"2024-03-01T12:00:00+02:00", std::nullopt},
        {"2024-03T00:00:00", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso8601_to_unix(text), want) << text;
}

TEST_F(SessionTranscriptTest, CsEntriesCountsBlankRowsAndToleratesNoTopicColumn) {
    turn(1, "human", "hello", 10);
    turn(2, "agent", "   ", 11);
    turn(3, "mesh", "from afar", 12);
    event("tool_use", "NULL", 13);
    event("turn_complete", "'done'", 14);
    event("note", "'a note'", 15);
    auto conn = session_log::shared_ro();
    ASSERT_TRUE(conn);
    auto got = cs_entries(*conn, 7, 100, Order::NewestFirst, -kInf, kInf);
    EXPECT_EQ(got.turn_rows, 3);
    EXPECT_EQ(got.event_rows, 2);  // turn_complete never read
    ASSERT_EQ(got.entries.size(), 3u);
    EXPECT_EQ(got.entries[0].source, "mesh_in");  // newest turn first
    EXPECT_EQ(got.entries[1].source, "submit");
    EXPECT_EQ(got.entries[2].content, "a note");
    EXPECT_FALSE(got.entries[0].topic);
    // Strict bounds.
    EXPECT_EQ(cs_entries(*conn, 7, 100, Order::OldestFirst, 10, 12).turn_rows, 1);
}

TEST_F(SessionTranscriptTest, TopicsAppearWhenTheColumnExists) {
    sql("ALTER TABLE cs_turns ADD COLUMN topic_tags TEXT");
    sql("INSERT INTO cs_turns (session_id, seq, role, content, started_at, topic_tags) VALUES "
        "(7, 1, 'agent', 'a', 1, 'build'), (7, 2, 'agent', 'b', 2, '')");
    auto conn = session_log::shared_ro();
    auto got = cs_entries(*conn, 7, 10, Order::OldestFirst, -kInf, kInf);
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].topic, "build");
    EXPECT_FALSE(got.entries[1].topic);
    EXPECT_EQ(to_json(got.entries[0]).dump(), R"({"source":"snapshot","timestamp":1.0,"content":"a","topic":"build"})");
    EXPECT_EQ(to_json(got.entries[1]).dump(), R"({"source":"snapshot","timestamp":2.0,"content":"b"})");
}

TEST_F(SessionTranscriptTest, AroundTurnMergesCutsAndMarksTruncation) {
    for (int i = 0; i < 4; ++i) turn(i + 1, i % 2 ? "agent" : "human", "t" + std::to_string(i), 10 + 2 * i);
    for (int i = 0; i < 3; ++i) event("note", "'e" + std::to_string(i) + "'", 11 + 2 * i);
    auto t = fetch_session_around_turn(101, std::nullopt, 5);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->tmux_session_name, "cs1");
    EXPECT_TRUE(t->truncated);
    EXPECT_EQ(sources(*t), (std::vector<std::string>{"submit@10", "event@11", "snapshot@12", "event@13", "submit@14"}));

    auto window = fetch_session_around_turn(102, 2.0, 100);  // started at 12: (10, 14) exclusive
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->truncated);
    EXPECT_EQ(sources(*window), (std::vector<std::string>{"event@11", "snapshot@12", "event@13"}));

    auto missing = fetch_session_around_turn(999, std::nullopt, 5);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("cs turn 999 not found: ")) << missing.error().message;
}

TEST_F(SessionTranscriptTest, SnapshotFetchPrefersTurnsElseLegacyTables) {
    // Legacy session: events and snapshots, inclusive window, user queries hidden, empty snapshots shown.
    sql("INSERT INTO session_snapshots (id, tmux_session_name, machine_id, content, content_hash, captured_at) "
        "VALUES (1, 'old', 'local', 'screen one', 'h1', 100), (2, 'old', 'local', '', 'h2', 110)");
    sql("INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, captured_at, kind) "
        "VALUES ('old', 'local', 'a question', 'uq_1', 105, 'user_query')");
    sql("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, content, timestamp) VALUES "
        "('old', 'local', 'submit', 'user', 'do it', 90), ('old', 'local', 'mesh_out', 'x', 'sent', 100), "
        "('old', 'local', 'odd', 'x', 'other', 95), ('old', 'local', 'submit', 'x', '  ', 96)");
    auto t = fetch_session(1, 10.0, 100);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(sources(*t),
              (std::vector<std::string>{"submit@90", "event@95", "mesh_out@100", "snapshot@100", "snapshot@110"}));
    EXPECT_EQ(to_json(*t).dump().substr(0, 48), R"({"tmux_session_name":"old","machine_id":"local",)");

    // A session with turns answers from the central stream only.
    sql("INSERT INTO session_snapshots (id, tmux_session_name, machine_id, content, content_hash, captured_at) "
        "VALUES (5, 'cs1', 'local', 'legacy screen', 'h5', 100)");
    turn(1, "agent", "from the stream", 101);
    auto cs = fetch_session(5, std::nullopt, 100);
    ASSERT_TRUE(cs);
    EXPECT_EQ(sources(*cs), std::vector<std::string>{"snapshot@101"});
    EXPECT_EQ(cs->entries[0].content, "from the stream");

    auto missing = fetch_session(42, std::nullopt, 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("snapshot 42 not found: "));
}

class TranscriptPage : public SessionTranscriptTest {
protected:
    // n turns at t = 1000 + i, agent and human alternating.
    void turns(int n) {
        sql("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
            ") INSERT INTO cs_turns (session_id, seq, role, content, started_at) "
            "SELECT 7, i, CASE i % 2 WHEN 0 THEN 'human' ELSE 'agent' END, 'turn ' || i, 1000 + i FROM k");
    }
    SessionTranscriptPage page(std::optional<double> before, std::optional<double> after, int64_t limit,
                               std::optional<int64_t> session = std::nullopt, const std::string& name = "cs1") {
        auto p = fetch_transcript_page(name, "local", session, before, after, limit);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : SessionTranscriptPage{};
    }
};

TEST_F(TranscriptPage, OlderPagesWalkBackByTheCursor) {
    turns(30);
    auto first = page(std::nullopt, std::nullopt, 10);
    ASSERT_EQ(first.entries.size(), 10u);
    EXPECT_EQ(first.entries.front().content, "turn 20");
    EXPECT_EQ(first.entries.back().content, "turn 29");
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(first.next_before_ts, 1020.0);
    EXPECT_EQ(first.tmux_session_name, "cs1");

    auto second = page(first.next_before_ts, std::nullopt, 10);
    ASSERT_EQ(second.entries.size(), 10u);
    EXPECT_EQ(second.entries.front().content, "turn 10");
    EXPECT_EQ(second.entries.back().content, "turn 19");

    auto last = page(1010.0, std::nullopt, 10);
    EXPECT_EQ(last.entries.size(), 10u);
    EXPECT_TRUE(last.has_more);  // a full table read may hide more
    auto beyond = page(last.next_before_ts, std::nullopt, 10);
    EXPECT_TRUE(beyond.entries.empty());
    EXPECT_FALSE(beyond.has_more);
    EXPECT_FALSE(beyond.next_before_ts);
}

TEST_F(TranscriptPage, LimitsAreClampedAndNewerPagesHaveNoCursor) {
    turns(1200);
    EXPECT_EQ(page(std::nullopt, std::nullopt, 0).entries.size(), 1u);
    EXPECT_EQ(page(std::nullopt, std::nullopt, 5000).entries.size(), 1000u);
    // With both bounds the page is a newer page; `before` is ignored.
    auto newer = page(2.0, 2195.0, 10);
    ASSERT_EQ(newer.entries.size(), 4u);
    EXPECT_EQ(newer.entries.front().content, "turn 1196");
    EXPECT_FALSE(newer.has_more);
    EXPECT_FALSE(newer.next_before_ts);
}

TEST_F(TranscriptPage, ManagerHandoverMarkerOpensTheOldestPage) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(7, 'local', 'p7', '/p7', 1, 1), (8, 'local', 'p8', '/p8', 1, 1)");
    sql("INSERT INTO tmux_sessions (id, tmux_name, machine_id, project_id, created_at, role) VALUES "
        "(41, 'old-mgr', 'local', 7, 1, 'manager'), (50, 'cs1', 'local', 7, 999, 'manager'), "
        "(60, 'cs2', 'local', 7, 999, 'engineer'), (61, 'other', 'local', 8, 1, 'manager'), "
        "(62, 'cs3', 'local', 7, 999, 'pm')");
    sql("UPDATE tmux_sessions SET delegated_by = 41 WHERE id IN (50, 60)");
    sql("UPDATE tmux_sessions SET delegated_by = 61 WHERE id = 62");
    sql("UPDATE cs_agent_sessions SET legacy_session_id = 50 WHERE id = 7");
    sql("INSERT INTO cs_agent_sessions (id, machine_id, tmux_name, legacy_session_id) VALUES "
        "(8, 'local', 'cs2', 60), (9, 'local', 'cs3', 62)");
    turns(3);
    sql("INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (8, 1, 'agent', 'x', 5), "
        "(9, 1, 'agent', 'y', 5)");

    auto p = page(std::nullopt, std::nullopt, 4, 50);
    ASSERT_EQ(p.entries.size(), 4u);  // three turns and the marker
    EXPECT_EQ(p.entries[0].source, "submit");
    EXPECT_EQ(p.entries[0].timestamp, 999.0);
    EXPECT_EQ(p.entries[0].content,
              "[brek-handover] The Manager handed over at " + format_local_minute(999) + ", new session (from #41)");
    EXPECT_EQ(page(std::nullopt, std::nullopt, 4).entries.size(), 3u);      // no registry id: no marker
    EXPECT_EQ(page(std::nullopt, std::nullopt, 3, 50).entries.size(), 3u);  // a full read: maybe not the oldest page
    // The marker rides on top of the limit: three turns and one event fill a page of 4.
    event("note", "'noted'", 1001.5);
    EXPECT_EQ(page(std::nullopt, std::nullopt, 4, 50).entries.size(), 5u);
    EXPECT_EQ(page(std::nullopt, std::nullopt, 5, 60, "cs2").entries.size(), 1u);  // an engineer
    EXPECT_EQ(page(std::nullopt, std::nullopt, 5, 62, "cs3").entries.size(), 1u);  // delegated across projects
}

TEST_F(TranscriptPage, LegacyPagesShowScreenTailsAndSubmissions) {
    sql("INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, captured_at, kind) "
        "VALUES "
        "('old', 'local', '\x1b[31mbuilt the parser module\x1b[0m\n-----', 'h1', 10, 'turn'), "
        "('old', 'local', '\x1b[2J=====', 'h2', 20, 'turn'), "
        "('old', 'local', 'what is up', 'uq_1', 30, 'user_query')");
    sql("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, content, timestamp) VALUES "
        "('old', 'local', 'submit', 'user', 'go on', 15), ('old', 'local', 'odd', 'x', NULL, 16)");
    auto p = page(std::nullopt, std::nullopt, 10, std::nullopt, "old");
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0].content, "built the parser module");
    EXPECT_EQ(p.entries[1].source, "submit");
    EXPECT_FALSE(p.has_more);
    EXPECT_EQ(p.next_before_ts, 10.0);
    auto two = page(std::nullopt, std::nullopt, 2, std::nullopt, "old");
    EXPECT_TRUE(two.has_more);  // two snapshot rows read (the blank one counts)
    auto newer = page(std::nullopt, 12.0, 10, std::nullopt, "old");
    ASSERT_EQ(newer.entries.size(), 1u);
    EXPECT_EQ(newer.entries[0].content, "go on");
}

}  // namespace
