#include "topic_tags/topic_tags.h"
#include "topic_tags_core/topic_tags_core.h"

#include "base/text.h"
#include "session_log/db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace brek;
using namespace brek::topic_tags;
namespace core = brek::topic_tags_core;

namespace {

// A vector per topic axis: each known word pulls towards its topic; unknown words count for nothing.
const std::map<std::string, size_t> kWords{{"sidebar", 0}, {"model", 1},     {"training", 1}, {"dns", 2},
                                           {"server", 2},  {"interview", 3}, {"mom", 4},      {"invoice", 5},
                                           {"tax", 5},     {"flu", 6},       {"ok", 7},       {"thanks", 7}};

struct FakeEmbedder {
    int calls = 0;
    size_t texts = 0;
    std::optional<size_t> give;  // a wrong number of vectors
    Embedder fn() {
        return [this](const std::vector<std::string>& in) -> Result<std::vector<std::vector<float>>> {
            ++calls;
            texts += in.size();
            std::vector<std::vector<float>> out;
            for (const auto& t : in) {
                std::vector<float> v(8, 0.0f);
                const std::string lower = text::ascii_lower(t);
                for (auto w : text::unicode_words(lower))
                    if (auto it = kWords.find(std::string(w)); it != kWords.end()) v[it->second] += 1;
                out.push_back(v);
            }
            if (give) out.resize(*give);
            return out;
        };
    }
};

constexpr std::string_view kTinyPool =
    "brek-app\tthe sidebar\nml-models\tmodel training\nservers\tdns server\ncareer\tinterview\n"
    "family\tmom\nmoney\tinvoice tax\nhealth\tflu\nnone\tok thanks\n";

}  // namespace

TEST(TopicCore, TheBuiltInPoolHasItsShapeAndItsTellingRows) {
    auto pool = core::parse_pool(core::pool_text());
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_EQ(pool->size(), 5312u);
    std::array<int, core::kTopics> per{};
    for (size_t i = 0; i < pool->size(); ++i) {
        ++per[(*pool)[i].topic];
        if (i > 0) EXPECT_LE((*pool)[i - 1].topic, (*pool)[i].topic) << "grouped in topic order";
    }
    for (int n : per) EXPECT_EQ(n, 664);
    auto has = [&](uint32_t topic, const std::string& text) {
        for (const auto& e : *pool)
            if (e.topic == topic && e.text == text) return true;
        return false;
    };
    EXPECT_TRUE(has(2, "the dns hasn't propagated yet"));
    EXPECT_TRUE(has(1, "the classifier overfits to the training phrasing"));
    EXPECT_TRUE(has(6, "Flu vaccination received today."));
    EXPECT_TRUE(has(7, "louder please"));
}

TEST(TopicCore, PoolLinesAreCheckedWithTheirNumbers) {
    auto ok = core::parse_pool("\n servers\t  the dns  \r\n\nnone\tok\n");
    ASSERT_FALSE(ok) << "a name with a blank before it is not a topic";
    EXPECT_EQ(ok.error().message, "pool line 2: unknown class  servers");
    auto parsed = core::parse_pool("servers\t  the dns  \r\n\n  \nnone\tok");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].text, "the dns");
    EXPECT_EQ((*parsed)[1].topic, 7u);
    EXPECT_EQ(core::parse_pool("servers\tdns\n\nno tab here").error().message, "pool line 3 has no tab");
    EXPECT_EQ(core::parse_pool("servers\tdns\nsports\tball").error().message, "pool line 2: unknown class sports");
}

TEST(TopicCore, TextsArePreparedForTheVote) {
    EXPECT_EQ(core::clean_line("  restart the server [stt: low confidence]"), "restart the server");
    EXPECT_EQ(core::clean_line("[stt: only a note]"), std::nullopt);
    EXPECT_EQ(core::clean_line("a  \t b\n c"), "a b c");
    EXPECT_EQ(core::clean_line("a [stt: x] b"), "a [stt: x] b");
    EXPECT_EQ(core::clean_line(" \t "), std::nullopt);
    EXPECT_EQ(text::to_utf32(core::context_text(std::string(400, 'e') + "é")).size(), 300u);
    auto [t, b] = core::row_text(" Deploy \n rule ", std::string(700, 'x'));
    EXPECT_EQ(t, "Deploy rule");
    EXPECT_EQ(b.size(), 600u);
}

TEST(TopicCore, TheVoteAndTheDecision) {
    const std::vector<std::vector<float>> vectors{{1, 0}, {0.9f, 0}, {0.5f, 0}, {0, 1}, {0.2f, 0}};
    const std::vector<uint32_t> topics{2, 5, 2, 7, 9};
    auto all = core::knn_scores(std::vector<float>{1, 1}, vectors, topics, 10);
    EXPECT_FLOAT_EQ(all[2], 1.5f);
    EXPECT_FLOAT_EQ(all[5], 0.9f);
    EXPECT_FLOAT_EQ(all[7], 1.0f);
    auto two = core::knn_scores(std::vector<float>{1, 0}, vectors, topics, 2);
    EXPECT_FLOAT_EQ(two[2], 1.0f);
    EXPECT_FLOAT_EQ(two[5], 0.9f);
    EXPECT_FLOAT_EQ(two[7], 0.0f);

    core::Scores own{}, none{}, context{};
    own[2] = own[5] = 1.0f;
    EXPECT_EQ(core::decide(own, none), "servers") << "ties go to the lower index";
    context[5] = 0.1f;
    EXPECT_EQ(core::decide(own, context), "money");
    own[7] = 1.5f;
    context[5] = 9;
    EXPECT_EQ(core::decide(own, context), std::nullopt) << "none wins whatever the context says";
}

TEST(TopicTags, ThePoolIsEmbeddedOnceAndAWrongCountFails) {
    auto conn = *sql::Connection::open_memory();
    migrate(conn);
    FakeEmbedder e;
    auto pool = load_pool_text(conn, e.fn(), kTinyPool, "t1");
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ(pool->vectors.size(), 8u);
    EXPECT_EQ(pool->topics[2], 2u);
    EXPECT_EQ(e.calls, 1);
    ASSERT_TRUE(load_pool_text(conn, e.fn(), kTinyPool, "t1"));
    EXPECT_EQ(e.calls, 1) << "stored rows that match are reused";

    FakeEmbedder wrong;
    wrong.give = 3;
    auto failed = load_pool_text(conn, wrong.fn(), kTinyPool, "t2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "topic tags: pool embed gave 3 vectors for 8");
    auto bad = tag_texts({"dns"}, *pool, wrong.fn());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "topic tags: embed gave 3 vectors for 1");
    EXPECT_EQ(*tag_texts({"the dns server is down"}, *pool, e.fn()), "servers");
    EXPECT_EQ(*tag_texts({"ok thanks"}, *pool, e.fn()), "");
}

TEST(TopicTags, TheWorkerLabelsNewTurnsOlderTurnsAndRows) {
    ASSERT_TRUE(session_log::open_db());
    auto conn = *session_log::memory_db();
    migrate(conn);
    migrate(conn);  // the columns exist already: nothing fails
    EXPECT_TRUE(row_topics(conn, "cs_turns").empty()) << "no topic column there";
    // Turns up to id 41 exist before the first run (sessions themselves play no part here).
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF"));
    auto turn = [&](int64_t id, int64_t session, int64_t seq, const char* role, const std::string& content) {
        auto r = conn.execute(
            "INSERT INTO cs_turns (id, session_id, seq, role, content, started_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 0)",
            id, session, seq, role, content);
        ASSERT_TRUE(r) << r.error().message;
    };
    turn(39, 1, 1, "agent", "your mom called");
    turn(40, 1, 2, "human", "what about my mom visiting");
    turn(41, 1, 3, "agent", "the invoice is due");
    auto start = start_id(conn);
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(*start, 42);
    EXPECT_EQ(*start_id(conn), 42) << "written once";
    turn(42, 2, 1, "human", "is the interview tomorrow or not");  // first of its session: no context
    turn(43, 2, 2, "agent", "the flu shot");
    turn(44, 2, 3, "human", "ok");                             // no own words
    turn(45, 2, 4, "human", "thanks a lot for this, really");  // own words, but "none" wins

    FakeEmbedder e;
    auto pool = *load_pool_text(conn, e.fn(), kTinyPool, "t1");
    e.calls = 0;
    auto fresh = tag_new(conn, *start, pool, e.fn());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->read, 3);
    EXPECT_EQ(fresh->ms.size(), 2u);
    EXPECT_EQ(e.calls, 2) << "no embedding for a turn without own words";
    auto label = [&](int64_t id) {
        return conn.query_text("SELECT topic_tags FROM cs_turns WHERE id = ?1", id)->value_or("NULL");
    };
    EXPECT_EQ(label(42), "career");
    EXPECT_EQ(label(44), "");
    EXPECT_EQ(label(45), "");
    EXPECT_EQ(label(40), "NULL") << "older turns wait for the re-tag";

    EXPECT_EQ(*retag_old(conn, *start, pool, e.fn()), 1);
    EXPECT_EQ(label(40), "family");
    EXPECT_EQ(*retag_old(conn, *start, pool, e.fn()), 0) << "a turn is looked at once";

    ASSERT_TRUE(
        conn.exec("INSERT INTO cs_project_memory (project_id, category, title, body, created_at, updated_at) "
                  "VALUES (1, 'memory', 'Servers', 'the dns server', 0, 0), (1, 'memory', '', '', 0, 0)"));
    e.calls = 0;
    auto rows = tag_rows(conn, pool, e.fn());
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, 2);
    EXPECT_EQ(e.calls, 1) << "an empty row gets the empty label without embedding";
    auto topics = row_topics(conn, "cs_project_memory");
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics.begin()->second, "servers");
    EXPECT_TRUE(row_topics(conn, "cs_project_memory; DROP TABLE cs_turns").empty());

    // A stored start id that is not a number stops the worker with the reader's text.
    for (const char* bad : {"4x", "", "+", "12.5"}) {
        ASSERT_TRUE(conn.execute("UPDATE topic_tag_state SET value = ?1 WHERE key = 'start_id'", std::string(bad)));
        auto r = start_id(conn);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("invalid digit"), std::string::npos);
    }
    ASSERT_TRUE(conn.execute("UPDATE topic_tag_state SET value = '-3' WHERE key = 'start_id'"));
    EXPECT_EQ(*start_id(conn), -3);
}
