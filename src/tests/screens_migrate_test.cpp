// Migrations with the data-loss guard on real screen databases: the trial on a
// copy, the question that waits for the user, the answer that releases exactly
// the SQL asked about, the authorizer around agent-written SQL, and a writer
// killed in the middle of a migration. Also removal, manual backups, answers
// and the app's page files.

#include "screens/screens.h"
#include "tests/support/screens_world.h"

#include "base/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace brek;
using namespace brek::screens;

namespace {

using brek::testing::error_of;
using brek::testing::put;
using brek::testing::slurp;

fs::path test_root() { return brek::testing::screens_root(); }

class Migrate : public ::testing::Test {
protected:
    void SetUp() override {
        CreateSpec spec;
        spec.id = "app";
        spec.config.name = "Accounts";
        spec.html = "<p>x</p>";
        spec.init_sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER);";
        spec.seed_sql = "INSERT INTO t (a, b) VALUES ('x', 1), ('y', NULL), ('z', 3);";
        auto made = create_in(test_root(), spec);
        ASSERT_TRUE(made) << made.error().message;
    }
    fs::path folder() const { return test_root() / "app"; }
    int64_t version() {
        auto conn = open(folder() / "data.db");
        return conn ? user_version(*conn) : -1;
    }
    int64_t scalar(const std::string& sql) {
        auto conn = open_read_only(folder() / "data.db");
        if (!conn) return -1;
        auto v = conn->query_int(sql);
        return v && *v ? **v : -1;
    }
    Result<json> migrate(std::string_view sql, std::optional<std::string_view> approval = std::nullopt) {
        return migrate_in(test_root(), "app", "drop b", sql, approval, "Fold b away");
    }
};

}  // namespace

TEST_F(Migrate, HarmlessChangeIsAppliedAtOnceWithBackupAndFile) {
    auto r = migrate_in(test_root(), "app", "Add due date!", "ALTER TABLE t ADD COLUMN due TEXT;", {}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["from_version"], 1);
    EXPECT_EQ((*r)["version"], 2);
    EXPECT_EQ((*r)["file"], "002_add_due_date.sql");
    EXPECT_EQ((*r)["approved_by_user"], false);
    EXPECT_EQ(slurp(folder() / "migrations/002_add_due_date.sql"), "ALTER TABLE t ADD COLUMN due TEXT;");
    const std::string backup = (*r)["backup"];
    EXPECT_TRUE(backup.ends_with("-pre-002.db")) << backup;
    EXPECT_TRUE(fs::exists(folder() / ".backups" / backup));
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'due'"), 1);
    // The trial copy never outlives the trial.
    for (auto& e : fs::directory_iterator(folder() / ".pending"))
        EXPECT_FALSE(e.path().filename().string().starts_with("trial-")) << e.path();
    EXPECT_EQ(migration_file_name(1000, "  "), "1000_change.sql");
}

TEST_F(Migrate, LossWaitsForTheUsersYesToExactlyThatSql) {
    const std::string drop = "ALTER TABLE t DROP COLUMN b;";
    auto asked = migrate(drop);
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_EQ((*asked)["needs_user"], true);
    EXPECT_EQ((*asked)["loss"], json::array({"column t.b removed, with 2 values"}));
    const std::string token = (*asked)["approval"];
    EXPECT_EQ(version(), 1) << "nothing reaches the data before the answer";

    // The question is listed for the user, with what the agent said.
    auto listed = pending_in(test_root());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["token"], token);
    EXPECT_EQ(listed[0]["title"], "Accounts");
    EXPECT_EQ(listed[0]["reason"], "Fold b away");
    EXPECT_EQ(listed[0]["sql"], drop);

    // Asking again before the answer changes nothing.
    auto waiting = migrate(drop, token);
    ASSERT_TRUE(waiting);
    EXPECT_EQ((*waiting)["waiting_for_user"], true);
    // Different SQL under the same token is not what the user saw.
    EXPECT_EQ(error_of(migrate("DROP TABLE t;", token)),
              "approval: the user was asked about different SQL. Call migrate without approval to ask about this one.");

    ASSERT_TRUE(answer_in(test_root(), "app", token, true)) << error_of(answer_in(test_root(), "app", token, true));
    EXPECT_TRUE(pending_in(test_root()).empty()) << "answered questions wait for the agent, not the user";
    auto applied = migrate(drop, token);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ((*applied)["approved_by_user"], true);
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'b'"), 0);
    // The token is used up: the files are gone and neither call nor answer finds it.
    EXPECT_FALSE(fs::exists(folder() / ".pending" / (token + ".json")));
    EXPECT_EQ(error_of(migrate(drop, token)),
              "approval: no such request (it was answered and used, or never made). Call migrate without approval to "
              "ask again.");
    EXPECT_EQ(error_of(answer_in(test_root(), "app", token, true)), "no such request");
}

TEST_F(Migrate, ANoKeepsTheDataAndConsumesTheQuestion) {
    auto asked = migrate("DROP TABLE t;");
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["loss"], json::array({"table t removed, with its 3 rows"}));
    const std::string token = (*asked)["approval"];
    ASSERT_TRUE(answer_in(test_root(), "app", token, true));
    ASSERT_TRUE(answer_in(test_root(), "app", token, false));  // the later answer stands
    EXPECT_EQ(slurp(folder() / ".pending" / (token + ".answer")), "no");
    EXPECT_EQ(error_of(migrate("DROP TABLE t;", token)),
              "The user said no to this change, so nothing was changed. Find a way that keeps the data, or ask them "
              "what they want.");
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), 3);
    EXPECT_FALSE(fs::exists(folder() / ".pending" / (token + ".json")));
}

TEST_F(Migrate, TokensAndAnswersThatNameNoQuestion) {
    for (std::string_view bad : {"g1", "", "0123456789abcdef0123456789abcdef0", "1.2", "../x"}) {
        EXPECT_EQ(error_of(answer_in(test_root(), "app", bad, true)), "no such request") << bad;
        if (!bad.empty()) {
            EXPECT_EQ(error_of(migrate("DROP TABLE t;", bad)), "approval: not a token from migrate") << bad;
        }
    }
    EXPECT_EQ(error_of(answer_in(test_root(), "app", "abc", true)), "no such request");
    EXPECT_EQ(error_of(answer_in(test_root(), "nope", "abc", true)), "no screen 'nope'");
    // A hand-made answer that is neither word counts as not answered.
    auto asked = migrate("DELETE FROM t WHERE id = 1;");
    ASSERT_TRUE(asked);
    const std::string token = (*asked)["approval"];
    put(folder() / ".pending" / (token + ".answer"), " Yes\n");
    EXPECT_EQ((*migrate("DELETE FROM t WHERE id = 1;", token))["waiting_for_user"], true);
    put(folder() / ".pending" / (token + ".answer"), " yes\n");
    EXPECT_EQ((*migrate("DELETE FROM t WHERE id = 1;", token))["version"], 2);
}

TEST_F(Migrate, AgentSqlCannotReachPastTheMainDatabase) {
    struct Case {
        std::string sql;
        std::string fragment;
    } cases[] = {
        {"BEGIN; ALTER TABLE t ADD COLUMN c TEXT;", ""},
        {"PRAGMA user_version=9;", ""},
        {"ATTACH DATABASE '/tmp/x.db' AS other;", ""},
        {"ALTER TABLE t ADD COLUMN c TEXT; DETACH DATABASE main;", ""},
        {"INSERT INTO _log (source, text) VALUES ('chat', 'forged');", "not authorized"},
        {"DELETE FROM _changes;", "not authorized"},
        {"DROP TABLE _log;", "not authorized"},
        {"CREATE TEMP TABLE x (a);", "not authorized"},
        {"CREATE TABLE x AS SELECT load_extension('x');", ""},
        {"DELETE FROM sqlite_stat1;", ""},
        {"ALTER TABLE t ADD COLUMN c TEXT; SAVEPOINT s;", ""},
    };
    for (const auto& c : cases) {
        auto r = migrate(c.sql);
        ASSERT_FALSE(r) << c.sql;
        if (!c.fragment.empty()) {
            EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
        }
        EXPECT_EQ(version(), 1) << c.sql;
        EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'c'"), 0) << c.sql;
        EXPECT_EQ(scalar("SELECT count(*) FROM _log"), 0) << c.sql;
    }
    // What a migration is for still works under the authorizer: a rebuild with
    // AUTOINCREMENT, a rename, an index and a view.
    auto rebuilt = migrate_in(test_root(), "app", "rebuild",
                              "CREATE TABLE t2 (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT, b INTEGER, c TEXT);"
                              "INSERT INTO t2 (id, a, b) SELECT id, a, b FROM t; DROP TABLE t;"
                              "ALTER TABLE t2 RENAME TO t; CREATE INDEX t_a ON t(a);"
                              "CREATE VIEW v AS SELECT a FROM t; DROP INDEX t_a;",
                              {}, {});
    ASSERT_TRUE(rebuilt) << error_of(rebuilt);
    EXPECT_EQ((*rebuilt)["version"], 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), 3);
}

TEST(DataLoss, LinesForWhatAChangeLoses) {
    struct Case {
        std::string change;
        std::vector<std::string> lines;
    } cases[] = {
        {"ALTER TABLE \"odd \"\"name\" ADD COLUMN z TEXT; CREATE TABLE more (a);", {}},
        {"DROP TABLE empty;", {}},
        {"DELETE FROM one;", {"one: 1 row removed or changed"}},
        {"DROP TABLE one;", {"table one removed, with its 1 row"}},
        {"ALTER TABLE \"odd \"\"name\" DROP COLUMN n;", {}},
        {"ALTER TABLE \"odd \"\"name\" DROP COLUMN v;", {"column odd \"name.v removed, with 3 values"}},
        {"UPDATE \"odd \"\"name\" SET v = v + 10;", {"odd \"name: 3 rows removed or changed"}},
        {"ALTER TABLE one RENAME COLUMN x TO X;", {"column one.x removed, with 1 value"}},
        {"DELETE FROM _changes;", {}},
        {"DELETE FROM _log;", {"_log: 1 row removed or changed"}},
    };
    const fs::path dir = brek::paths::home() / "loss";
    fs::create_directories(dir);
    for (const auto& c : cases) {
        fs::remove(dir / "pre.db");
        fs::remove(dir / "main.db");
        {
            auto conn = open(dir / "pre.db");
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec("CREATE TABLE empty (a); CREATE TABLE one (x); INSERT INTO one VALUES (1);"
                                   "CREATE TABLE \"odd \"\"name\" (v, n); INSERT INTO \"odd \"\"name\" VALUES (1, NULL),"
                                   " (2, NULL), (3, NULL); CREATE TABLE _changes (a); INSERT INTO _changes VALUES (1);"
                                   "CREATE TABLE _log (a); INSERT INTO _log VALUES (1);"));
        }
        fs::copy_file(dir / "pre.db", dir / "main.db");
        auto conn = open(dir / "main.db");
        ASSERT_TRUE(conn->exec(c.change)) << c.change;
        auto attach = conn->prepare("ATTACH DATABASE ?1 AS pre");
        ASSERT_TRUE(attach);
        ASSERT_TRUE(attach->bind(1, (dir / "pre.db").string()));
        ASSERT_TRUE(attach->run());
        auto lines = data_loss(*conn);
        ASSERT_TRUE(lines) << lines.error().message;
        EXPECT_EQ(*lines, c.lines) << c.change;
    }
}

// A migration killed while its transaction is open leaves the old schema and
// version and the backup taken before it.
TEST_F(Migrate, KilledMidMigrationKeepsTheOldSchema) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    const pid_t child = fork();
    if (child == 0) {
        ::setenv("BREK_MIGRATE_CHILD_ROOT", test_root().c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=MigrateChild.DISABLED_SlowMigration",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child's trial and backup come first; wait until the real run holds the write lock.
    bool locked = false;
    for (int i = 0; i < 2400 && !locked; ++i) {
        usleep(25'000);
        auto conn = open(folder() / "data.db");
        if (conn && conn->set_busy_timeout(0) && !conn->exec("BEGIN IMMEDIATE")) locked = true;
        else if (conn) (void)conn->exec("ROLLBACK");
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(locked) << "the child never started its migration";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'slow'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), 3);
    bool backup = false;
    for (auto& e : fs::directory_iterator(folder() / ".backups"))
        backup = backup || e.path().filename().string().ends_with("-pre-002.db");
    EXPECT_TRUE(backup);
    EXPECT_FALSE(fs::exists(folder() / "migrations/002_slow.sql"));
}

TEST(MigrateChild, DISABLED_SlowMigration) {
    const char* where = std::getenv("BREK_MIGRATE_CHILD_ROOT");
    if (!where) GTEST_SKIP();
    // A recursive count long enough to be killed in; the trial copy runs it first.
    (void)migrate_in(where, "app", "slow",
                     "ALTER TABLE t ADD COLUMN slow TEXT; CREATE TABLE w AS WITH RECURSIVE c(x) AS (SELECT 1 UNION "
                     "ALL SELECT x + 1 FROM c WHERE x < 30000000) SELECT count(*) AS n FROM c;",
                     {}, {});
}

TEST_F(Migrate, RemovalMovesIntoTrashAndBackupsCount) {
    auto first = backup_in(test_root(), "app");
    auto second = backup_in(test_root(), "app");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE((*first)["backup"].get<std::string>().ends_with("-manual.db"));
    EXPECT_NE((*first)["backup"], (*second)["backup"]);

    auto removed = remove_in(test_root(), "app");
    ASSERT_TRUE(removed) << removed.error().message;
    const fs::path moved = (*removed)["moved_to"].get<std::string>();
    EXPECT_EQ(moved.parent_path(), test_root() / ".trash");
    EXPECT_TRUE(moved.filename().string().starts_with("app-"));
    EXPECT_TRUE(fs::exists(moved / "data.db"));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(error_of(remove_in(test_root(), "app")), "no screen 'app'");
    EXPECT_EQ(error_of(backup_in(test_root(), "Bad")),
              "'Bad' is not a screen id (lowercase letters, digits, hyphens)");
    // The id is free again, and its next removal gets its own folder.
    SetUp();
    usleep(2000);
    auto again = remove_in(test_root(), "app");
    ASSERT_TRUE(again);
    EXPECT_NE((*again)["moved_to"], (*removed)["moved_to"]);
}

TEST_F(Migrate, AssetsServeOnlyPageFilesOfTheApp) {
    put(folder() / "style.css", "b{}");
    put(folder() / "app.js", "x()");
    put(folder() / "pic.svg", "<svg/>");
    put(folder() / "layout.json", "{}");
    put(folder() / ".hidden.css", "h{}");
    put(folder() / "bad.css", std::string("\xff\xfe"));
    struct Case {
        std::string name;
        std::optional<std::string> type;
    } cases[] = {
        {"style.css", "text/css; charset=utf-8"},  {"app.js", "text/javascript; charset=utf-8"},
        {"pic.svg", "image/svg+xml"},              {"layout.json", "application/json"},
        {"screen.json", std::nullopt},             {"SCREEN.JSON", std::nullopt},
        {"data.db", std::nullopt},                 {".hidden.css", std::nullopt},
        {"../app/style.css", std::nullopt},        {"index.htm", std::nullopt},
        {"bad.css", std::nullopt},                 {"missing.css", std::nullopt},
    };
    for (const auto& c : cases) {
        auto asset = asset_in(test_root(), "app", c.name);
        EXPECT_EQ(asset.has_value(), c.type.has_value()) << c.name;
        if (asset && c.type) EXPECT_EQ(asset->content_type, *c.type) << c.name;
    }
    EXPECT_EQ(asset_in(test_root(), "app", "style.css")->text, "b{}");
    auto page = asset_in(test_root(), "app", "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->text, asset_in(test_root(), "app", "index.html")->text);
    EXPECT_NE(page->text.find("<p>x</p>"), std::string::npos);
    EXPECT_FALSE(asset_in(test_root(), "nope", "style.css"));
}
