#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string take(char* raw) {
    EXPECT_NE(raw, nullptr);
    std::string text = raw ? raw : "";
    brek_free_string(raw);
    return text;
}

int g_freed = 0;
char* scripted(const char*, uint32_t) { return strdup("Fixed the login crash today\nAdded a regression test"); }
void release(char* text) {
    ++g_freed;
    free(text);
}
int not_ready() { return 0; }

TEST(FlatGoalsJournal, AnswersWithoutAnyGoalsOrBeats) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_goal_user_action(7, "accept", nullptr)), R"({"error":"no goal G-7"})");
    EXPECT_EQ(take(brek_goal_user_action(7, nullptr, nullptr)), R"J({"error":"unknown action '' (accept|send_back|drop)"})J");
    EXPECT_EQ(brek_goals_nudge_stale(), 0u);
    const auto page = take(brek_journal_page("/journal/+12"));
    EXPECT_NE(page.find("var BEATS = [];"), std::string::npos);
    EXPECT_NE(page.find(R"(project: "12")"), std::string::npos);
    EXPECT_EQ(take(brek_journal_digest()), "[]");
    EXPECT_EQ(take(brek_journal_project_state(3)),
              R"({"goals":[],"decisions":[],"open_incidents":[],"latest_chapter":null})");

    const auto folder = home.home() / "mgr";
    std::filesystem::create_directories(folder);
    brek_core_brief_write(nullptr);
    brek_core_brief_write(folder.c_str());
    std::ifstream core(folder / "CORE.md");
    std::string first;
    std::getline(core, first);
    EXPECT_EQ(first, "## Core (rebuilt at every start and handover)");

    // No day's work: nothing is asked of the model; a slot without a model cannot build.
    brek_set_digest_model_fns(not_ready, nullptr, scripted, release);
    EXPECT_EQ(take(brek_daily_digest_build(0)), R"({"highlights":0})");
    brek_set_digest_model_fns(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_freed, 0);
}

}  // namespace
