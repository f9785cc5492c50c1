#include "project_repos/project_repos.h"

#include "session_log/db.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brek {
namespace {

namespace pr = project_repos;
const std::string kRoot = "0123456789abcdef0123456789abcdef01234567";

class ProjectRepos : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = session_log::open_db();
        ASSERT_TRUE(c) << c.error().message;
        conn.emplace(std::move(*c));
        ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS cs_goals (id INTEGER PRIMARY KEY, project_id INTEGER, "
                               "updated_at REAL)"));
    }
    int64_t project(const std::string& path, std::optional<double> journal_at = std::nullopt) {
        (void)conn->execute("INSERT OR IGNORE INTO cs_machines (id) VALUES ('local')");
        EXPECT_TRUE(conn->execute("INSERT INTO cs_projects (machine_id, path) VALUES ('local', ?1)", path));
        const int64_t id = conn->last_insert_rowid();
        if (journal_at) EXPECT_TRUE(conn->execute("INSERT INTO cs_goals (project_id, updated_at) VALUES (?1, ?2)", id,
                                                  *journal_at));
        return id;
    }
    testing::TempHome home;
    std::optional<sql::Connection> conn;
};

TEST(ProjectRootText, OnlyFortyLowerCaseHexDigitsAreRoots) {
    EXPECT_TRUE(pr::valid_root(kRoot));
    EXPECT_FALSE(pr::valid_root("0123456789ABCDEF0123456789ABCDEF01234567"));
    EXPECT_FALSE(pr::valid_root(kRoot.substr(1)));
    EXPECT_FALSE(pr::valid_root(kRoot + "0"));
    EXPECT_EQ(pr::in_list({}), "()");
    EXPECT_EQ(pr::in_list({3, 7, 12}), "(3, 7, 12)");
}

TEST_F(ProjectRepos, RecordsTrimmedRootsAndFindsSiblingsInIdOrder) {
    const int64_t a = project("/a"), b = project("/b"), c = project("/c"), d = project("/d");
    EXPECT_EQ(*pr::record_root_into(*conn, a, kRoot + "  \n", "local", 1.0), true);
    EXPECT_EQ(*pr::record_root_into(*conn, b, "0123456789ABCDEF0123456789ABCDEF01234567", "local", 1.0), false);
    EXPECT_EQ(*pr::record_root_into(*conn, d, kRoot, "local", 1.0), true);
    EXPECT_EQ(*pr::record_root_into(*conn, c, kRoot, "local", 1.0), true);
    EXPECT_EQ(pr::siblings_into(*conn, d), (std::vector<int64_t>{d, a, c}));
    EXPECT_EQ(pr::siblings_into(*conn, b), (std::vector<int64_t>{b}));
    EXPECT_EQ(pr::siblings(a), (std::vector<int64_t>{a, c, d}));
}

TEST_F(ProjectRepos, DueProjectsAreActiveLocalAndUnverifiedForAWeek) {
    const double now = 10'000'000, day = 86'400;
    const int64_t stale = project("/stale", now - 15 * day);
    const int64_t fresh = project("/fresh", now - day);
    const int64_t recent_check = project("/checked", now - day);
    const int64_t old_check = project("/old-check", now - day);
    project("ssh://box/remote", now - day);
    ASSERT_TRUE(pr::record_root_into(*conn, recent_check, kRoot, "local", now - 6 * day));
    ASSERT_TRUE(pr::record_root_into(*conn, old_check, kRoot, "local", now - 8 * day));
    auto due = pr::due_for_root_into(*conn, 14, now);
    ASSERT_TRUE(due) << due.error().message;
    std::vector<int64_t> ids;
    for (const auto& p : *due) ids.push_back(p.project_id);
    EXPECT_EQ(ids, (std::vector<int64_t>{fresh, old_check}));
    (void)stale;
}

TEST_F(ProjectRepos, RootsAreReadFromRealRepositories) {
    const auto repo = home.path() / "it's";
    ASSERT_TRUE(testing::init_repo(repo));
    const auto root = pr::local_root(repo.string());
    ASSERT_TRUE(root);
    EXPECT_TRUE(pr::valid_root(*root));
    EXPECT_EQ(pr::root_for("local ", repo.string()), root);
    EXPECT_EQ(pr::root_for("", "relative/path"), std::nullopt);
    EXPECT_EQ(pr::local_root((home.path() / "not-a-repo").string()), std::nullopt);
    EXPECT_EQ(pr::root_for("no-such-machine", repo.string()), std::nullopt);

    // The refresh records the root of an active local project.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t id = project(repo.string(), now - 60);
    ASSERT_TRUE(session_log::shared_rw());
    EXPECT_EQ(pr::refresh_roots(), 1u);
    EXPECT_EQ(*conn->query_text("SELECT repo_root FROM cs_project_repos WHERE project_id = ?1", id), root);
}

}  // namespace
}  // namespace brek
