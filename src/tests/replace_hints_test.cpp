#include "replace_hints/replace_hints.h"

#include "vector_bytes/vector_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace brek;
using namespace brek::replace_hints;

namespace {

constexpr double kNow = 1'800'000'000;

class ReplaceHints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            db.exec("CREATE TABLE mem (id INTEGER PRIMARY KEY, project_id INTEGER, title TEXT, embedding BLOB, "
                    "created_at REAL, superseded_by INTEGER, valid_until REAL, layer TEXT);"
                    "CREATE TABLE cs_projects (id INTEGER PRIMARY KEY, path TEXT, name TEXT);"
                    "INSERT INTO cs_projects VALUES (1, '/src/shop', 'shop'), (2, '/src/web', NULL);"));
        // The new row: project 1, along the first axis, stored now.
        add(100, 1, "Deploys need a tag", {1, 0}, kNow);
    }
    // A row whose vector scores `score` against the new row's.
    void add(int64_t id, int64_t project, const std::string& title, std::vector<float> v, double created,
             std::optional<std::string> layer = "fact", std::optional<int64_t> superseded = std::nullopt,
             std::optional<double> until = std::nullopt) {
        const std::string blob = vector_bytes::from_floats(v);
        ASSERT_TRUE(db.execute("INSERT INTO mem VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", id, project, title,
                               sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                               created, superseded, until, layer));
    }
    static std::vector<float> scoring(float s) { return {s, std::sqrt(1 - s * s)}; }
    std::vector<int64_t> suggested(std::vector<int64_t> projects = {1, 2}) {
        auto r = suggest_into(db, "mem", 100, projects, kNow);
        EXPECT_TRUE(r) << r.error().message;
        std::vector<int64_t> out;
        if (r)
            for (const auto& s : *r) out.push_back(s.id);
        return out;
    }
    sql::Connection db = *sql::Connection::open_memory();
};

}  // namespace

TEST_F(ReplaceHints, OnlyCurrentOlderRowsOfTheRightLayersAboveTheThresholdAreSuggested) {
    add(1, 1, "too young", scoring(0.99f), kNow - 59 * 60);
    add(2, 1, "old enough", scoring(0.90f), kNow - 61 * 60);
    add(3, 1, "superseded", scoring(0.99f), kNow - 7200, "fact", 9);
    add(4, 1, "ended", scoring(0.99f), kNow - 7200, "fact", std::nullopt, kNow - 1);
    add(5, 1, "still valid", scoring(0.86f), kNow - 7200, "decision", std::nullopt, kNow + 100);
    add(6, 1, "a summary", scoring(0.99f), kNow - 7200, "summary");
    add(7, 1, "no layer", scoring(0.85f), kNow - 7200, std::nullopt);
    add(8, 1, "just below", scoring(0.849f), kNow - 7200);
    add(9, 1, "other length", {1, 0, 0}, kNow - 7200);
    add(10, 3, "other project", scoring(0.99f), kNow - 7200);
    add(11, 1, "no vector", {}, kNow - 7200);
    EXPECT_EQ(suggested(), (std::vector<int64_t>{2, 5}));
    ASSERT_TRUE(db.exec("DELETE FROM mem WHERE id IN (2, 5)"));
    EXPECT_EQ(suggested(), (std::vector<int64_t>{7})) << "exactly 0.85 passes, a missing layer reads as fact";
    EXPECT_EQ(suggested({3, 4}), (std::vector<int64_t>{10})) << "only the projects asked for";
}

TEST_F(ReplaceHints, TheTwoBestComeFirstAndTiesKeepTheDatabaseOrder) {
    add(1, 1, "a", scoring(0.90f), kNow - 7200);
    add(2, 1, "b", scoring(0.95f), kNow - 7200);
    add(3, 2, "c", scoring(0.90f), kNow - 7200);
    EXPECT_EQ(suggested(), (std::vector<int64_t>{2, 1}));
}

TEST_F(ReplaceHints, NoVectorOrNoRowGivesNothingAndABadTableIsRefused) {
    add(1, 1, "a", scoring(0.95f), kNow - 7200);
    ASSERT_TRUE(db.exec("UPDATE mem SET embedding = NULL WHERE id = 100"));
    EXPECT_TRUE(suggested().empty());
    auto missing = suggest_into(db, "mem", 555, {1}, kNow);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_FALSE(suggest_into(db, "mem; DROP TABLE mem", 100, {1}, kNow));
    EXPECT_TRUE(db.table_exists("mem"));
}

TEST_F(ReplaceHints, TheNoteNamesTheLinkAndWhomToAsk) {
    const std::string long_title = std::string(60, 'x') + "ééééééééééé" + "tail";
    std::vector<Suggestion> s{{long_title, 7, 1, 0.912f}, {"Web deploy rule", 8, 2, 0.87f}, {"gone", 9, 5, 0.851f}};
    EXPECT_EQ(render(100, 1, {}, db), "");
    EXPECT_EQ(
        render(100, 1, s, db),
        "\nPossible older version: #7 \"" + std::string(60, 'x') +
            "éééééééééé\" (cosine 0.91). If #100 replaces "
            "it, your project's Manager links it (memory link older:7 newer:100 link_kind:replaces)."
            "\nPossible older version: #8 \"Web deploy rule\" (cosine 0.87). If #100 replaces it, #8 is in '/src/web' "
            "(P2): send it to that project's Manager (memory link older:8 newer:100 link_kind:replaces)."
            "\nPossible older version: #9 \"gone\" (cosine 0.85). If #100 replaces it, #9 is in 'project 5' (P5): "
            "send it to that project's Manager (memory link older:9 newer:100 link_kind:replaces).");
}

TEST(ReplaceHintsMath, DotAndDecode) {
    EXPECT_EQ(dot(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
    EXPECT_EQ(dot(std::vector<float>{}, std::vector<float>{4, 5}), 0.0f);
    std::string bytes = vector_bytes::from_floats(std::vector<float>{1.5f, -2}) + "xyz";
    EXPECT_EQ(decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
              (std::vector<float>{1.5f, -2}));
}
