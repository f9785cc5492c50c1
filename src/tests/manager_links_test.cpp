// The memory layer fills the Managers' slots: the handover beat goes into the
// journal, and the Manager's start notice reads goals from the ledger.

#include "goals/goals.h"
#include "journal/journal.h"
#include "manager_handover/manager_handover.h"
#include "session_log/db.h"
#include "session_log/manager_watch.h"

#include <gtest/gtest.h>

using namespace brek;

namespace {

class ManagerLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // Between tests the lower layers' slots are emptied; put back what linking installs.
        goals::install_manager_watch_hook();
        journal::install_handover_beats();
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw) << rw.error().message;
        ASSERT_TRUE(rw->conn().exec("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/shop', 'shop')"));
    }
};

}  // namespace

TEST_F(ManagerLinks, HandoverBeatIsATypedJournalBeatOfTheOldManager) {
    auto id = manager_handover::record_beat(1, manager_handover::OldManager{3, "boss:local"}, 20, "2026-12-18 02:00 UTC",
                                            "\n  Take over the shop.  \n");
    ASSERT_TRUE(id) << id.error().message;
    auto beat = journal::get(*id);
    ASSERT_TRUE(beat && *beat);
    EXPECT_EQ((*beat)->tag, "handover");
    EXPECT_EQ((*beat)->author, "boss:local");
    EXPECT_EQ((*beat)->session_id, 3);
    EXPECT_EQ((*beat)->headline, "Manager handover: session 3 to 20, 2026-12-18 02:00 UTC");
    EXPECT_EQ((*beat)->body, "Full handover text:\n\nTake over the shop.");

    auto first = manager_handover::record_beat(1, std::nullopt, 20, "t", "x");
    ASSERT_TRUE(first);
    EXPECT_EQ((*journal::get(*first))->session_id, std::nullopt);
}

TEST_F(ManagerLinks, StartNoticeGoalLinesComeFromTheLedger) {
    auto goal = goals::add(1, goals::NewGoal{.title = "Ship the parser"}, std::nullopt, std::nullopt);
    ASSERT_TRUE(goal) << goal.error().message;
    auto reader = session_log::manager_watch::goal_line_reader();
    ASSERT_TRUE(reader);
    auto line = reader(*goal);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, goals::line(**goals::get(*goal)));
    EXPECT_EQ(*reader(424242), std::nullopt);
}
