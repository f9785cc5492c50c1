// What is in force in a project, the newest beat of every project, and the
// journal page built around the beats.

#include "goals/goals.h"
#include "journal/journal.h"
#include "journal/state.h"
#include "journal_render/journal_render.h"
#include "session_log/db.h"
#include "tests/support/source_tree.h"

#include "process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brek {
namespace {

class JournalState : public ::testing::Test {
protected:
    void SetUp() override {
        exec("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('studio', 'studio', 'remote');"
             "INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/x/app', NULL), "
             "(2, 'studio', '/y/App/', NULL), (3, 'local', '/z/other', 'Other')");
    }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    int64_t beat(int64_t project, std::string tag, std::string headline, double at,
                 std::optional<std::string> fields = {}, std::optional<int64_t> supersedes = {}) {
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(rw->conn().execute(
            "INSERT INTO cs_journal (project_id, headline, tag, created_at, fields, supersedes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            project, headline, tag, at, fields, supersedes));
        return rw->conn().last_insert_rowid();
    }
    int64_t goal(int64_t project, std::string status) {
        goals::NewGoal g{"g", std::string("done"), {}, {}, {}, {}};
        const auto id = *goals::add(project, g, std::nullopt, std::nullopt);
        exec(fmt::format("UPDATE cs_goals SET status = '{}' WHERE id = {}", status, id));
        return id;
    }
};

std::vector<std::string> headlines(const std::vector<journal::JournalEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.headline);
    return out;
}

TEST_F(JournalState, OnlyBeatsInForceCount) {
    const auto old = beat(1, "decision", "use sqlite", 10);
    beat(1, "note", "sqlite is gone", 20, std::nullopt, old);  // any later beat retires it
    for (int i = 0; i < 16; ++i) beat(1, i % 2 ? "Decision" : "DECISION", fmt::format("d{}", i), 100 + i);
    beat(1, "incident", "fixed one", 30, R"({"symptom":"x","status":"Fixed"})");
    beat(1, "incident", "blank fixed", 31, R"({"symptom":"x","status":" fixed"})");
    beat(1, "incident", "no fields", 32);
    beat(1, "incident", "watching", 33, R"({"status":"watching"})");
    beat(1, "incident", "number status", 34, R"({"status":1})");
    beat(1, "chapter", "chapter one", 40);
    beat(1, "chapter", "chapter two", 50);
    const auto open = goal(1, "open");
    goal(1, "accepted");

    const auto s = journal::project_state(1);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->decisions.size(), 15u);
    EXPECT_EQ(s->decisions.front().headline, "d15");
    EXPECT_EQ(s->decisions.back().headline, "d1");
    EXPECT_EQ(headlines(s->open_incidents),
              (std::vector<std::string>{"number status", "watching", "no fields", "blank fixed"}));
    ASSERT_TRUE(s->latest_chapter);
    EXPECT_EQ(s->latest_chapter->headline, "chapter two");
    ASSERT_EQ(s->goals.size(), 1u);
    EXPECT_EQ(s->goals[0].id, open);

    const auto json = journal::to_json(*s);
    EXPECT_EQ(json.begin().key(), "goals");
    EXPECT_EQ(std::next(json.begin(), 3).key(), "latest_chapter");

    // An unknown project is simply empty.
    const auto none = *journal::project_state(99);
    EXPECT_TRUE(none.goals.empty() && none.decisions.empty() && !none.latest_chapter);
    EXPECT_TRUE(journal::to_json(none)["latest_chapter"].is_null());
}

TEST_F(JournalState, ProjectsByDisplayNameJoinAcrossMachines) {
    const auto a = goal(2, "in_progress");
    const auto b = goal(1, "open");
    const auto c = goal(1, "dropped");
    const auto s = *journal::project_state_by_name(" APP ");
    ASSERT_EQ(s.goals.size(), 2u);
    EXPECT_EQ(s.goals[0].id, a);
    EXPECT_EQ(s.goals[1].id, b);
    const auto all = *journal::all_goals_by_name("app");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].id, c);
    EXPECT_TRUE(journal::all_goals_by_name("nothing")->empty());
    EXPECT_TRUE(journal::project_state_by_name("apps")->goals.empty());

    // The digest leaves projects without beats out; the newest beat leads.
    beat(3, "note", "other old", 5);
    beat(2, "note", "app newest", 50);
    beat(2, "note", "app older", 40);
    const auto digest = *journal::all_projects_latest();
    ASSERT_EQ(digest.size(), 2u);
    EXPECT_EQ(digest[0].project_id, 2);
    EXPECT_EQ(digest[0].entry_count, 2);
    EXPECT_EQ(digest[0].latest.headline, "app newest");
    EXPECT_EQ(digest[0].name, std::nullopt);
    EXPECT_TRUE(journal::to_json(digest[0])["name"].is_null());
    EXPECT_EQ(digest[1].name, "Other");

    const auto meta = journal::project_meta(2);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->path, "/y/App/");
    EXPECT_FALSE(journal::project_meta(77));
}

TEST(JournalPage, PathsPickTheInitialProject) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"/journal", std::nullopt},    {"/journal/", std::nullopt}, {"/journal//", std::nullopt},
        {"/journal/12", 12},           {"/journal/12/", 12},        {"/journal/+12", 12},
        {"/journal/-3", -3},           {"/journal/abc", std::nullopt}, {"/journal/12a", std::nullopt},
        {"/journal/+-3", std::nullopt}, {"/journal/++3", std::nullopt}, {"/journals/3", std::nullopt},
        {"/journal/99999999999999999999", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(journal_render::initial_project(path), want) << path;
}

TEST_F(JournalState, HostileBeatsCannotBreakOutOfTheScript) {
    beat(1, "note", "</script><script>alert(1)</script> __BREK_INITIAL_PROJECT__ __BREK_BEATS__", 10);
    beat(1, "note", "line\u2028sep\u2029para", 11);
    const auto page = journal_render::render("/journal/+1");
    EXPECT_EQ(page.find("</script><script>"), std::string::npos);
    EXPECT_NE(page.find(R"(<\/script><script>alert(1)<\/script>)"), std::string::npos);
    EXPECT_EQ(page.find("\u2028"), std::string::npos);
    EXPECT_NE(page.find(R"(line\u2028sep\u2029para)"), std::string::npos);
    EXPECT_NE(page.find(R"(project: "1")"), std::string::npos);
    // The placeholder words inside a beat stay as they were written.
    EXPECT_NE(page.find("__BREK_INITIAL_PROJECT__ __BREK_BEATS__"), std::string::npos);
    EXPECT_EQ(page.find("var BEATS = __BREK_BEATS__"), std::string::npos);
    EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
    EXPECT_NE(journal_render::render("/journal").find(R"(project: "all")"), std::string::npos);
}

// The page in a real browser: hostile beats leave the script working, and the
// filters, the search and the j and k keys do what the reader expects.
TEST_F(JournalState, ThePageWorksInARealBrowser) {
    const auto driver = test::fetched_sources() / "playwright-core@1.66.0";
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists(driver))
        GTEST_SKIP() << "needs Debian's chromium and playwright-core (scripts/fetch-sources)";
    beat(1, "Shipped", "Deploy of the beta", 1000);
    beat(3, "progress", "quiet work", 2000);
    beat(1, "note", "</script><script>window.__hacked=1</script> __BREK_BEATS__ line\u2028end", 3000);
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().execute("INSERT INTO cs_journal (project_id, headline, body, created_at) VALUES (3, 'x', ?1, 4000)",
                                       std::string("the DEPLOY window \u2029 </SCRIPT> '\"<b>")));
    }
    const auto file = std::filesystem::path(std::getenv("HOME")) / "journal.html";
    std::ofstream(file) << journal_render::render("/journal");
    process::Command cmd("node");
    cmd.add_args({(test::source_root() / "src/tests/data/journal_page_check.cjs").string(), driver.string(),
                   "/usr/bin/chromium", file.string()});
    auto out = process::run(cmd, "", process::Deadline::after(std::chrono::seconds(120)), 1 << 20);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->success()) << out->stdout_bytes << out->stderr_bytes;
}

}  // namespace
}  // namespace brek
