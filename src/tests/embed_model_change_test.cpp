#include "embed_migrate/migrate.h"

#include "base/paths.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune_store/loaded.h"
#include "rune_store/rune_store.h"
#include "session_log/db.h"
#include "support/standin_engine.h"
#include "support/temp_home.h"
#include "vector_bytes/vector_bytes.h"
#include "vector_index/vector_index.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brek {
namespace {

namespace em = embed_migrate;

TEST(EmbedModelChange, RequestsAreSizedByTokenCost) {
    struct Case {
        std::vector<size_t> counts;
        std::vector<std::pair<size_t, size_t>> want;
    };
    const std::vector<Case> cases = {
        {std::vector<size_t>(40, 64), {{0, 32}, {32, 40}}},
        {std::vector<size_t>(10, 512), {{0, 7}, {7, 10}}},
        {{512}, {{0, 1}}},
        {std::vector<size_t>(20, 256), {{0, 17}, {17, 20}}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(em::requests(c.counts), c.want) << c.counts.size();
}

TEST(EmbedModelChange, MarksAndCuts) {
    EXPECT_EQ(em::step_for(std::nullopt), 2);
    EXPECT_EQ(em::step_for(em::Mark{"tembra_fp16_256", "cleared", {}}), 1);
    EXPECT_EQ(em::step_for(em::Mark{"marlo", "done", {}}), 2);
    EXPECT_EQ(em::step_for(em::Mark{"tembra_fp16_256", "done", {}}), 0);
    const std::string text = std::string(1999, 'a') + "\xC3\xA9";  // é straddles byte 2000
    EXPECT_EQ(em::truncate_bytes(text, 2000), std::string(1999, 'a'));
    EXPECT_EQ(em::truncate_bytes(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
}

class EmbedModelChangeRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.start());
        auto c = session_log::open_db();
        ASSERT_TRUE(c) << c.error().message;
        conn.emplace(std::move(*c));
        ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = OFF"));
    }
    void TearDown() override {
        em::research_invalidate().set({});
    }
    std::map<std::string, std::pair<std::string, std::optional<int64_t>>> marks() {
        std::map<std::string, std::pair<std::string, std::optional<int64_t>>> out;
        auto stmt = conn->prepare("SELECT store, state, cursor FROM embed_model_marks");
        while (*stmt->step()) out[stmt->text(0)] = {stmt->text(1), stmt->int64_opt(2)};
        return out;
    }
    int64_t count(const std::string& sql) { return conn->query_int(sql)->value_or(-1); }

    testing::TempHome home;
    testing::StandInEngine engine;
    std::optional<sql::Connection> conn;
};

TEST_F(EmbedModelChangeRun, EveryStoreMovesOnceAndResumesBelowItsCursor) {
    const std::string old_vector = vector_bytes::from_floats(std::vector<float>(768, 0.5f));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn->execute(
            "INSERT INTO cs_project_memory (project_id, category, title, body, embedding) VALUES (1, 'c', ?1, 'b', ?2)",
            "title" + std::to_string(i), sql::Blob{std::span(reinterpret_cast<const uint8_t*>(old_vector.data()),
                                                             old_vector.size())}));
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(conn->execute(
            "INSERT INTO cs_turns (id, session_id, seq, role, content, started_at) VALUES (?1, 1, ?1, 'user', ?2, 0)", i,
            "turn " + std::to_string(i)));
    auto store = rune::RuneStore::open_default();
    ASSERT_TRUE(store->replace_file(
        "app", "a.rs",
        {{rune::SymbolRow::from_symbol({"f", "f", "a.rs", 1, "app", "", ""}), std::vector<float>(256, 0.0625f)}}));
    // A run stopped in the turns: the newest two were handled.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE IF NOT EXISTS embed_model_marks (store TEXT PRIMARY KEY, model TEXT NOT NULL, state TEXT NOT "
        "NULL, cursor INTEGER, at REAL NOT NULL)"));
    ASSERT_TRUE(em::set_mark(*conn, "turns", "cleared", 4));
    const auto marlo = home.path() / ".brek" / "model-service" / "embedding_gemma";
    std::filesystem::create_directories(marlo);
    std::ofstream(marlo / "weights") << "x";
    int invalidated = 0;
    em::research_invalidate().set([&]() -> Result<uint64_t> {
        ++invalidated;
        return uint64_t(7);
    });

    ASSERT_TRUE(em::run());
    const auto m = marks();
    for (const char* s : {"memory", "research", "snapshots", "rune", "turns"}) EXPECT_EQ(m.at(s).first, "done") << s;
    EXPECT_EQ(m.at("turns").second, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_project_memory WHERE length(embedding) = 1024"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings WHERE model = 'tembra_fp16_256'"), 3);  // turns 1-3
    EXPECT_EQ(count("SELECT MAX(turn_id) FROM cs_turn_embeddings"), 3);
    EXPECT_EQ(store->counts()->second, 1u);  // re-embedded
    EXPECT_FALSE(std::filesystem::exists(marlo));
    EXPECT_EQ(invalidated, 1);

    // A second launch touches no store.
    ASSERT_TRUE(conn->exec("UPDATE cs_project_memory SET embedding = NULL"));
    ASSERT_TRUE(em::run());
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_project_memory WHERE embedding IS NULL"), 3);
    EXPECT_EQ(invalidated, 1);
}

}  // namespace
}  // namespace brek
