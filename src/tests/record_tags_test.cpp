#include "record_tags/record_tags.h"

#include "goals/goals.h"
#include "journal/journal.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brek {
namespace {

using Tags = std::vector<std::string>;

TEST(RecordTagRules, TextQueriesAndGoalNames) {
    EXPECT_EQ(record_tags::rule_tags("Fixed the crash in build 93 when the pill speaks"),
              (Tags{"build-93", "voice", "crash"}));
    EXPECT_EQ(record_tags::rule_tags("B-104 voice"), (Tags{"build-104", "voice"}));
    EXPECT_EQ(record_tags::rule_tags("build 1234 and the Apps grid"), (Tags{"apps"}));
    EXPECT_EQ(record_tags::goal_ids_in("see G-7 and g-8, G-7 again, G-1234567", std::string("goal:G- 12 ")),
              (std::vector<int64_t>{12, 7}));
    EXPECT_EQ(record_tags::goal_ids_in("", std::string("goal:G-x")), (std::vector<int64_t>{}));

    const std::vector<Tags> stored{{"voice", "build-93"}, {"build-101"}, {"build-x"}};
    EXPECT_EQ(record_tags::query_tags("what is left for the next build", stored), (Tags{"build-101"}));
    EXPECT_EQ(record_tags::query_tags("what is in build 95", stored), (Tags{"build-95"}));
    EXPECT_EQ(record_tags::query_tags("the next release", {}), (Tags{}));
}

class RecordTags : public ::testing::Test {
protected:
    void SetUp() override {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw);
        auto& conn = rw->conn();
        ASSERT_TRUE(memory_layers::migrate(conn, "cs_project_memory"));
        ASSERT_TRUE(goals::create_tables(conn));
        ASSERT_TRUE(conn.exec(
            "INSERT INTO cs_projects (id, machine_id, path) VALUES (1, 'local', '/p'), (2, 'local', '/q');"
            "INSERT INTO cs_goals (id, project_id, title, tags) VALUES (7, 1, 'g7', 'alpha,beta'), "
            "(12, 1, 'g12', 'gamma');"
            "INSERT INTO cs_project_memory (id, project_id, category, title, body, slot_key) VALUES "
            "(1, 1, 'fact', 'Phone', 'the iPhone crash and G-7', 'goal:G-12'), "
            "(2, 1, 'fact', 'plain', 'nothing here', NULL), (3, 2, 'fact', 'x', 'sidebar', NULL);"
            "INSERT INTO cs_journal (id, project_id, headline, body, goal_ids) VALUES (1, 2, 'voice fixed', NULL, '7');"));
    }
    std::optional<std::string> tags_of(const char* table, int64_t id) {
        auto rw = session_log::shared_rw();
        return *rw->conn().query_text(fmt::format("SELECT tags FROM {} WHERE id = ?1", table), id);
    }
};

TEST_F(RecordTags, RowsAndBeatsAreTaggedAndBackfilled) {
    {
        auto rw = session_log::shared_rw();
        auto& conn = rw->conn();
        auto dry = record_tags::backfill_into(conn, "cs_project_memory", true);
        ASSERT_TRUE(dry) << dry.error().message;
        EXPECT_EQ(*dry, (std::vector<record_tags::TagCounts>{{1, 1, 2, 0, 0}, {2, 1, 1, 1, 1}}));
    }
    EXPECT_EQ(tags_of("cs_project_memory", 1), std::nullopt);
    {
        auto rw = session_log::shared_rw();
        auto& conn = rw->conn();
        EXPECT_EQ(*record_tags::backfill_into(conn, "cs_project_memory", false),
                  (std::vector<record_tags::TagCounts>{{1, 1, 2, 0, 0}, {2, 1, 1, 1, 1}}));
        // Only the untaggable row is left, seen again and still not tagged.
        EXPECT_EQ(*record_tags::backfill_into(conn, "cs_project_memory", false),
                  (std::vector<record_tags::TagCounts>{{1, 0, 1, 0, 0}}));
        EXPECT_EQ(*record_tags::memory_ids_with_tag(conn, "cs_project_memory", " Crash "), (std::vector<int64_t>{1}));
        EXPECT_TRUE(record_tags::memory_ids_with_tag(conn, "cs_project_memory", "cras")->empty());
        EXPECT_EQ(*record_tags::tagged_share(conn, "cs_project_memory"), (std::pair<int64_t, int64_t>{2, 3}));
        EXPECT_EQ(record_tags::memory_tags(conn, "cs_project_memory").size(), 2u);
        EXPECT_TRUE(record_tags::tag_memory_row(conn, "cs_project_memory", 99)->empty());
        EXPECT_FALSE(record_tags::tag_memory_row(conn, "x; DROP TABLE cs_goals", 1));
    }
    // The slot's goal first, then the goal named in the text, then the rules.
    EXPECT_EQ(tags_of("cs_project_memory", 1), "gamma,alpha,beta,phone,crash");
    EXPECT_EQ(tags_of("cs_journal", 1), "alpha,beta,voice");

    auto beat = journal::append_typed(1, {}, "install of build 12", {}, {}, {}, journal::Extra{});
    ASSERT_TRUE(beat);
    EXPECT_EQ(tags_of("cs_journal", *beat), "build-12,install");
}

}  // namespace
}  // namespace brek
