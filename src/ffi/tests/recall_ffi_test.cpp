#include "brek.h"
#include "support/owned_text.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <string>

using brek::testing::take;

TEST(FlatRecall, OpeningAHintedItemAnswersJsonOrItsError) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_recall_open_json(7, "notes", 1)), R"({"error":"unknown store"})");
    EXPECT_EQ(take(brek_recall_open_json(7, nullptr, 1)), R"({"error":"unknown store"})");
    // The user's goal action opens sessions.db with its tables.
    EXPECT_EQ(take(brek_goal_user_action(4, "accept", nullptr)), R"({"error":"no goal G-4"})");
    EXPECT_EQ(take(brek_recall_open_json(7, " Goals ", 4)), R"({"error":"no goal G-4"})");
    EXPECT_EQ(take(brek_recall_open_json(7, "research", 9)), R"({"error":"no research #9"})");
}
