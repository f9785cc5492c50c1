#include "research/research.h"

#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "session_db/session_db.h"
#include "support/log_capture.h"
#include "support/embed_world.h"
#include "support/temp_home.h"
#include "vector_bytes/vector_bytes.h"
#include "vector_index/vector_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace brek {
namespace {

using json = nlohmann::json;

class Research : public ::testing::Test {
protected:
    void SetUp() override {
        world = std::make_unique<testing::EmbedWorld>();
        ASSERT_TRUE(world->ready());
        (void)vector_index::research_vectors().clear();
        research::detail::set_busy([this] { return busy; });
        research::detail::set_clock([this] { return clock; });
        logs = std::make_unique<testing::LogCapture>();
    }
    void TearDown() override {
        logs.reset();
        (void)vector_index::research_vectors().clear();
        world.reset();
    }
    void quiet(bool voice_speaking = false) { testing::quiet_machine(std::nullopt, voice_speaking); }
    sql::Connection db() {
        auto conn = std::move(*session_db::memory_db());
        EXPECT_TRUE(research::create_table(conn));
        return conn;
    }
    int64_t count(const std::string& q) { return db().query_int(q)->value_or(-1); }
    // Rows without vectors, as after an invalidation.
    void add_unembedded(int n, const std::string& project = "p") {
        auto conn = db();
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(conn.execute("INSERT INTO research_cache (query, content, project) VALUES (?1, 'cc', ?2)",
                                     "q " + std::to_string(i), project));
    }
    bool logged(std::string_view prefix) {
        for (const auto& l : logs->lines())
            if (l.starts_with(prefix)) return true;
        return false;
    }

    std::unique_ptr<testing::EmbedWorld> world;
    bool busy = false;
    int64_t clock = 1'000'000;
    std::unique_ptr<testing::LogCapture> logs;
};

TEST_F(Research, SaveGetListAndStats) {
    const auto empty = json::parse(*research::stats());
    EXPECT_EQ(empty["total_entries"], 0);
    EXPECT_EQ(empty["projects"], json::array());
    EXPECT_EQ(empty["oldest_timestamp"], nullptr);
    EXPECT_EQ(empty["estimated_size_kb"], 0);
    EXPECT_EQ(empty["embedder"]["state"], "up");

    const auto a = *research::save("How to descale?", "Use citric acid.", "web", "home", "coffee");
    const auto b = *research::save("TGV times", "Every hour.", "sncf.fr", std::nullopt, std::nullopt);
    const auto got = **research::get(a);
    EXPECT_EQ(got.content, "Use citric acid.");
    EXPECT_EQ(got.project, "home");
    const auto j = research::to_json(got);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "query", "content", "source", "project", "tags", "created_at", "score"}));
    EXPECT_EQ(j["score"], nullptr);
    EXPECT_FALSE(*research::get(b + 100));
    EXPECT_EQ(research::list("home", 10)->size(), 1u);
    EXPECT_EQ(research::list("nowhere", 10)->size(), 0u);
    EXPECT_EQ(research::list(std::nullopt, 10)->size(), 2u);

    const auto s = json::parse(*research::stats());
    EXPECT_EQ(s["total_entries"], 2);
    EXPECT_EQ(s["with_embeddings"], 2);
    EXPECT_EQ(s["projects"], (json{{{"count", 1}, {"project", "(none)"}}, {{"count", 1}, {"project", "home"}}}) ) << s.dump();
    EXPECT_EQ(s["vector_index"]["in_memory_entries"], 2);
    EXPECT_EQ(s["vector_index"]["dim"], 256);
}

TEST_F(Research, SaveWithTheEngineDownStoresNothing) {
    embed::detail::reset();
    EXPECT_FALSE(research::save("q", "c", "s", std::nullopt, std::nullopt));
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_cache"), 0);
}

TEST_F(Research, EmbedInputMigrationClearsOnce) {
    ASSERT_TRUE(research::save("q", "c", "s", std::nullopt, std::nullopt));
    ASSERT_TRUE(research::embed_pending());  // lowers the flag: nothing pending
    EXPECT_FALSE(research::detail::backlog_flag());
    auto conn = db();
    ASSERT_TRUE(conn.execute("UPDATE research_embed_meta SET value = 1"));
    ASSERT_TRUE(research::get(1));
    EXPECT_TRUE(research::detail::backlog_flag());
    EXPECT_TRUE(logged("research: embed input v2, cleared 1 embeddings for re-embed"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_cache WHERE embedding IS NULL"), 1);
    logs->clear();
    ASSERT_TRUE(research::create_table(conn));
    EXPECT_FALSE(logged("research: embed input"));
}

TEST_F(Research, PendingPassesBatchThrottleAndHold) {
    add_unembedded(120);
    EXPECT_EQ(*research::embed_pending(), 50);
    EXPECT_EQ(*research::embed_pending(), 50);
    EXPECT_TRUE(research::detail::backlog_flag());
    EXPECT_EQ(*research::embed_pending(), 20);
    EXPECT_FALSE(research::detail::backlog_flag());
    add_unembedded(3);
    clock += 599;
    EXPECT_EQ(*research::embed_pending(), 0);  // throttled
    clock += 1;
    EXPECT_EQ(*research::embed_pending(), 3);
    EXPECT_EQ(vector_index::research_vectors().len(), 123u);

    research::detail::reset();
    research::detail::set_busy([] { return true; });
    add_unembedded(7);
    EXPECT_EQ(*research::embed_pending(), 5);
    embed_migrate::detail::reset();  // forget the cached answer of the quiet machine
    quiet(true);
    EXPECT_EQ(*research::embed_pending(), 0);
    EXPECT_FALSE(research::detail::backlog_flag());
}

TEST_F(Research, OddVectorsAreCountedButNotIndexed) {
    add_unembedded(2);
    auto conn = db();
    const std::string v255 = vector_bytes::from_floats(std::vector<float>(255, 0.1f));
    const std::string v257 = vector_bytes::from_floats(std::vector<float>(257, 0.1f)) + "xy";
    ASSERT_TRUE(conn.execute("UPDATE research_cache SET embedding = ?1 WHERE id = 1",
                             sql::Blob{std::span(reinterpret_cast<const uint8_t*>(v255.data()), v255.size())}));
    ASSERT_TRUE(conn.execute("UPDATE research_cache SET embedding = ?1 WHERE id = 2",
                             sql::Blob{std::span(reinterpret_cast<const uint8_t*>(v257.data()), v257.size())}));
    EXPECT_EQ(*research::count_embedded_rows(conn, std::nullopt), 2);
    ASSERT_TRUE(research::rebuild_vector_index(conn));
    EXPECT_EQ(vector_index::research_vectors().len(), 0u);
    EXPECT_TRUE(research::hint_candidates(conn).empty());
}

TEST_F(Research, SearchByIndexExactAndWords) {
    const auto a = *research::save("espresso grind size", "fine", "web", "home", std::nullopt);
    const auto b = *research::save("bike chain oil", "wax it", "web", "garage", std::nullopt);
    // The question's own vector stored on entry b makes it the best match.
    const auto qv = *embed::embed_text("which oil");
    auto conn = db();
    const std::string blob = research::embedding_to_blob(qv);
    ASSERT_TRUE(conn.execute("UPDATE research_cache SET embedding = ?1 WHERE id = ?2",
                             sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, b));
    (void)vector_index::research_vectors().clear();  // a fresh start without the file
    auto hits = *research::search("which oil", 2, std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, b);
    EXPECT_TRUE(hits[0].score.has_value());
    EXPECT_TRUE(logged("research: rebuilding the vector index"));
    EXPECT_TRUE(vector_index::research_vectors().status().file_exists);
    // Within a project the limit counts that project's entries only.
    hits = *research::search("which oil", 5, "home");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, a);
    EXPECT_TRUE(research::search("which oil", 0, std::nullopt)->empty());
    EXPECT_TRUE(research::search("which oil", 5, "nowhere")->empty());
    // The exact road agrees and keeps table order among equal scores.
    const auto exact = *research::search_exact(conn, qv, 5, std::nullopt);
    EXPECT_EQ(exact[0].id, b);
    EXPECT_NEAR(*exact[0].score, 1.0f, 1e-4);
    EXPECT_EQ(research::search_exact(conn, {}, 5, std::nullopt)->front().id, a);
    EXPECT_EQ(research::hint_candidates(conn).size(), 2u);

    // With the engine down the words take over; only quoted words reach MATCH.
    embed::detail::reset();
    hits = *research::search("Chain, oil!", 5, std::nullopt);
    EXPECT_TRUE(logged("research: search is using keywords only \u2014 "));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, b);
    EXPECT_FALSE(hits[0].score);
    for (const char* odd : {"\"", "*", "NEAR(chain", "a b c", "oil\" OR \"x"})
        EXPECT_TRUE(research::search_keyword(odd, 5)) << odd;
    EXPECT_TRUE(research::search_keyword("a b c", 5)->empty());
}

TEST(ResearchText, MatchExpressions) {
    EXPECT_EQ(research::match_expression("Sleep_Timer, Budget!"), "\"sleep\" OR \"timer\" OR \"budget\"");
    EXPECT_EQ(research::match_expression("a b 1 \xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(research::match_expression("* \" NEAR("), "\"near\"");
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "w" + std::to_string(i) + " ";
    const auto expr = *research::match_expression(forty);
    EXPECT_NE(expr.find("\"w31\""), std::string::npos);
    EXPECT_EQ(expr.find("\"w32\""), std::string::npos);
}

TEST_F(Research, ModelChangeClearsVectorsAndTheIndex) {
    ASSERT_TRUE(research::save("q", "c", "s", std::nullopt, std::nullopt));
    EXPECT_EQ(*research::invalidate_for_model_change(), 1);
    const auto s = json::parse(*research::stats());
    EXPECT_EQ(s["with_embeddings"], 0);
    EXPECT_EQ(s["vector_index"]["file_exists"], false);
    EXPECT_EQ(s["vector_index"]["in_memory_entries"], nullptr);
}

}  // namespace
}  // namespace brek
