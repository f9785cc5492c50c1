// The statement door and the kit's database guard on real screen databases,
// with several writers at once and writers killed in the middle.

#include "screens/screens.h"
#include "tests/support/screens_world.h"

#include "base/paths.h"
#include "process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cstdlib>
#include <thread>

using namespace brek;
using namespace brek::screens;

namespace {

using brek::testing::error_of;

fs::path test_root() { return brek::testing::screens_root(); }

void make_screen(const fs::path& root, const std::string& id) {
    CreateSpec spec;
    spec.id = id;
    spec.config.name = id;
    spec.html = "<p>x</p>";
    spec.init_sql =
        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT, b BLOB, n REAL, v);"
        "CREATE TABLE kids (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id));";
    auto r = create_in(root, spec);
    ASSERT_TRUE(r) << r.error().message;
}

json run(std::string_view sql, std::vector<json> params = {}, std::string_view who = "agent") {
    auto r = exec_in(test_root(), "app", sql, params, who);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return r ? *r : json();
}

std::string refused(std::string_view sql, std::vector<json> params = {}, std::string_view who = "page") {
    return error_of(exec_in(test_root(), "app", sql, params, who));
}

int64_t scalar(const fs::path& db_path, const std::string& sql) {
    auto conn = open_read_only(db_path);
    if (!conn) return -1;
    auto v = conn->query_int(sql);
    return v && *v ? **v : -1;
}

std::string stamp_word() {
    auto bytes = paths::read_file(test_root() / ".changed");
    return bytes ? json::parse(*bytes)["what"].get<std::string>() : "";
}

class ScreenDb : public ::testing::Test {
protected:
    void SetUp() override { make_screen(test_root(), "app"); }
    fs::path db() const { return test_root() / "app/data.db"; }
};

}  // namespace

TEST_F(ScreenDb, ReadsAndWritesAnswerAndLogAsTheyShould) {
    EXPECT_EQ(run("SELECT a, n FROM t"), json::parse(R"({"columns":["a","n"],"rows":[]})"));
    fs::remove(test_root() / ".changed");
    auto inserted = run("INSERT INTO t(a, b) VALUES (?1, x'010203')", {"one"}, "voice");
    EXPECT_EQ(inserted, json::parse(R"({"changes":1,"last_insert_rowid":1})"));
    EXPECT_EQ(stamp_word(), "data");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes WHERE who = 'voice' AND rows = 1 AND params = '[\"one\"]' "
                           "AND sql = 'INSERT INTO t(a, b) VALUES (?1, x''010203'')'"),
              1);
    fs::remove(test_root() / ".changed");
    EXPECT_EQ(run("SELECT a, b FROM t")["rows"], json::parse(R"([["one","<3 bytes>"]])"));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes"), 1);
    EXPECT_FALSE(fs::exists(test_root() / ".changed"));

    auto returning = run("INSERT INTO t(a) VALUES ('two') RETURNING id, a");
    EXPECT_EQ(returning, json::parse(R"({"changes":1,"columns":["id","a"],"last_insert_rowid":2,"rows":[[2,"two"]]})"));
    EXPECT_EQ(run("UPDATE t SET a = upper(a)"), json::parse(R"({"changes":2,"last_insert_rowid":0})"));
    EXPECT_EQ(run("SELECT * FROM _changes ORDER BY id DESC LIMIT 1")["rows"][0][5], 2);  // reading the log is fine
    EXPECT_EQ(run("SELECT 1e999, -1e999, 0.5")["rows"], json::parse("[[null,null,0.5]]"));  // no infinities in JSON
    // A write word only as a function name: answered as a read, nothing logged.
    EXPECT_EQ(run("WITH x AS (SELECT replace('ab', 'a', 'c') AS r) SELECT r FROM x"),
              json::parse(R"({"columns":["r"],"rows":[["cb"]]})"));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes"), 3);

    // Parameters as SQLite values.
    const std::vector<std::pair<json, std::string>> values = {
        {json::parse("9223372036854775808"), "real"}, {-1, "integer"}, {true, "integer"}, {2.5, "real"},
        {nullptr, "null"}, {"t", "text"}};
    for (const auto& [value, type] : values) {
        run("UPDATE t SET v = ?1 WHERE id = 1", {value});
        EXPECT_EQ(run("SELECT typeof(v) FROM t WHERE id = 1")["rows"][0][0], type) << value;
    }
    EXPECT_EQ(run("SELECT v FROM t WHERE id = 1", {}), json::parse(R"({"columns":["v"],"rows":[["t"]]})"));
}

TEST_F(ScreenDb, RefusalsTouchNothing) {
    const std::string only = "refused: a screen may only read and change rows in its own tables (";
    struct Case {
        std::string sql;
        std::vector<json> params;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"SELECT 1; DROP TABLE t", {}, "one statement per call"},
        {"ATTACH DATABASE '/tmp/x.db' AS x", {}, "ATTACH is not allowed here: only SELECT, INSERT, UPDATE and DELETE. "
                                                 "Table changes go through `screen migrate`"},
        {"PRAGMA writable_schema = 1", {}, "PRAGMA is not allowed here: only SELECT, INSERT, UPDATE and DELETE. Table "
                                           "changes go through `screen migrate`"},
        {"SELECT load_extension('/tmp/evil.so')", {},
         "LOAD_EXTENSION is not allowed here; table changes go through `screen migrate`"},
        {"UPDATE _changes SET who = 'x'", {}, only + "UPDATE _changes SET who = 'x')"},
        {"UPDATE _log SET text = 'x'", {}, only + "UPDATE _log SET text = 'x')"},
        {"DELETE FROM sqlite_master", {}, "table sqlite_master may not be modified"},
        {"INSERT INTO sqlite_sequence(name, seq) VALUES ('t', 99)", {},
         only + "INSERT INTO sqlite_sequence(name, seq) VALUES ('t', 99))"},
        {"INSERT INTO temp.t2 SELECT 1", {}, "no such table: temp.t2"},
        {"SELECT * FROM nope", {}, "no such table: nope"},
        {"SELECT ?1, ?2", {1}, "the statement has 2 placeholders but 1 values were given"},
        {"SELECT ?1", {json::object()}, "parameters must be strings, numbers, booleans or null"},
        {"SELECT ?1", {json::array({1})}, "parameters must be strings, numbers, booleans or null"},
        {"INSERT INTO kids(parent) VALUES (42)", {}, "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.sql, c.params), c.error) << c.sql;
    EXPECT_EQ(refused("SELECT 1", {}, "Agent"), "unknown writer 'Agent'");
    EXPECT_EQ(error_of(exec_in(test_root(), "ghost", "SELECT 1", {}, "page")), "no screen 'ghost'");

    // A long refused statement shows its first 80 characters, white space collapsed.
    const std::string long_sql = "UPDATE _log   SET\n text = '" + std::string(200, 'x') + "'";
    const std::string shown = refused(long_sql);
    EXPECT_EQ(shown, only + "UPDATE _log SET text = '" + std::string(56, 'x') + "\u2026)");

    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes"), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM kids"), 0);
}

TEST_F(ScreenDb, ConnectionsAreDefensiveAndLoadNoExtension) {
    auto conn = open(db());
    ASSERT_TRUE(conn);
    int defensive = 0, extensions = 1;
    sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(extensions, 0);
    // Even a statement that went past every other check cannot corrupt the schema.
    ASSERT_TRUE(conn->exec("PRAGMA writable_schema = ON"));
    EXPECT_FALSE(conn->exec("UPDATE sqlite_master SET sql = 'x' WHERE name = 't'"));
    EXPECT_FALSE(conn->exec("SELECT load_extension('libm.so.6')"));
}

TEST_F(ScreenDb, RowCapTimeLimitAndLogTrim) {
    const std::string count_to = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {}) SELECT i FROM c";
    EXPECT_EQ(run(fmt::format(fmt::runtime(count_to), 5000))["rows"].size(), 5000u);
    EXPECT_EQ(refused(fmt::format(fmt::runtime(count_to), 5001)), "more than 5000 rows; add a LIMIT");
    EXPECT_EQ(refused("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c"),
              "stopped after 2 s: the statement took too long");
    // An interrupted write is rolled back and leaves no log row.
    EXPECT_EQ(refused("INSERT INTO t(a) SELECT i FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
                      "SELECT i FROM c)"),
              "stopped after 2 s: the statement took too long");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM t"), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes"), 0);

    for (int i = 0; i < 1001; ++i) ASSERT_TRUE(exec_in(test_root(), "app", "INSERT INTO t(a) VALUES (?1)", {i}, "page"));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes"), 1000);
    EXPECT_EQ(scalar(db(), "SELECT min(params) = '[1]' FROM _changes WHERE id = (SELECT min(id) FROM _changes)"), 1);
}

TEST_F(ScreenDb, FirstWriteOfTheDayIsBackedUp) {
    run("SELECT 1");
    EXPECT_TRUE(backups_in(test_root(), "app")->empty());
    run("INSERT INTO t(a) VALUES ('x')");
    run("INSERT INTO t(a) VALUES ('y')");
    const auto names = *backups_in(test_root(), "app");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("-daily.db"), std::string::npos);
}

TEST_F(ScreenDb, FourWritersAtOnceAllLand) {
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    const std::vector<std::string> who = {"agent", "page", "voice", "notification"};
    for (const auto& w : who)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                if (!exec_in(test_root(), "app", "INSERT INTO t(a) VALUES (?1)", {w}, w)) ++failures;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM t"), 160);
    for (const auto& w : who)
        EXPECT_EQ(scalar(db(), "SELECT count(*) FROM _changes WHERE who = '" + w + "'"), 40) << w;
}

TEST_F(ScreenDb, NamesAndQuotedIdentifiers) {
    auto conn = open(db());
    ASSERT_TRUE(conn);
    EXPECT_EQ(qi("plain"), "\"plain\"");
    EXPECT_EQ(qi("say \"hi\""), "\"say \"\"hi\"\"\"");
    ASSERT_TRUE(conn->exec(fmt::format("CREATE TABLE {} (x)", qi("odd \" name"))));
    auto tables = names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ?1 ORDER BY name", "%odd%");
    ASSERT_TRUE(tables);
    EXPECT_EQ(*tables, std::vector<std::string>{"odd \" name"});
    EXPECT_EQ(error_of(names(*conn, "SELECT nope FROM t WHERE a = ?1", "x")), "no such column: nope");
}

// ---- Writers killed in the middle ---------------------------------------------------

namespace {

constexpr const char* kChildRoot = "BREK_TEST_SCREENS_CHILD_ROOT";
constexpr const char* kChildJob = "BREK_TEST_SCREENS_CHILD_JOB";

pid_t spawn_child(const fs::path& root, const std::string& job) {
    process::Command c(fs::read_symlink("/proc/self/exe").string());
    c.arg("--gtest_filter=ScreenDbChild.DISABLED_Work").arg("--gtest_also_run_disabled_tests");
    c.env(kChildRoot, root.string()).env(kChildJob, job);
    auto pid = process::spawn(c, {-1, -1, -1});
    return pid ? *pid : -1;
}

// Lets the child run until it has made some progress (a file appears), then kills it.
void kill_after(pid_t pid, const fs::path& progress, int settle_ms) {
    for (int i = 0; i < 1000 && !fs::exists(progress); ++i) ::usleep(10000);
    ::usleep(settle_ms * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(ScreenDbChild, DISABLED_Work) {
    const char* root_env = std::getenv(kChildRoot);
    const char* job_env = std::getenv(kChildJob);
    if (!root_env || !job_env) GTEST_SKIP() << "runs only as the child of the kill tests";
    const fs::path root(root_env);
    const std::string job(job_env);
    for (int i = 0;; ++i) {
        if (job == "write") {
            (void)exec_in(root, "app", "INSERT INTO t(a) VALUES (?1)", {i}, "page");
            (void)exec_in(root, "app", "UPDATE t SET n = coalesce(n, 0) + 1 WHERE id % 3 = ?1", {i % 3}, "agent");
        } else if (job == "create") {
            CreateSpec spec;
            spec.id = fmt::format("c{}", i);
            spec.config.name = spec.id;
            spec.html = std::string(200000, 'p');
            spec.init_sql = "CREATE TABLE a (x); CREATE TABLE b (y);";
            spec.seed_sql = "INSERT INTO a VALUES (1);";
            (void)create_in(root, spec);
        } else if (job == "update") {
            const char letter = i % 2 ? 'B' : 'A';
            (void)update_in(root, "app", {{"index.html", std::string(1 << 20, letter)}}, std::nullopt);
        }
        if (i == 3) std::ofstream(root / ".progress");
    }
}

TEST(ScreenKill, WritesKeepTheDatabaseAndItsLogInStep) {
    make_screen(test_root(), "app");
    const pid_t pid = spawn_child(test_root(), "write");
    ASSERT_GT(pid, 0);
    kill_after(pid, test_root() / ".progress", 150);
    const fs::path db = test_root() / "app/data.db";
    auto conn = open(db);  // a rolled-back journal is applied on this first open
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
    const int64_t rows = scalar(db, "SELECT count(*) FROM t");
    EXPECT_GT(rows, 3);
    ASSERT_LT(rows, 500) << "the log would have been trimmed; kill sooner";
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM _changes WHERE sql LIKE 'INSERT%'"), rows);
    EXPECT_EQ(scalar(db, "SELECT coalesce(sum(rows), 0) FROM _changes WHERE sql LIKE 'UPDATE%'"),
              scalar(db, "SELECT coalesce(sum(n), 0) FROM t"));
}

TEST(ScreenKill, CreateLeavesNoVisibleHalfApp) {
    fs::create_directories(test_root());
    const pid_t pid = spawn_child(test_root(), "create");
    ASSERT_GT(pid, 0);
    kill_after(pid, test_root() / ".progress", 37);
    int complete = 0;
    for (const auto& entry : fs::directory_iterator(test_root())) {
        const std::string name = entry.path().filename();
        if (!valid_id(name)) continue;
        EXPECT_TRUE(fs::is_regular_file(entry.path() / "screen.json")) << name;
        EXPECT_EQ(fs::file_size(entry.path() / "index.html"), 200000u) << name;
        EXPECT_EQ(scalar(entry.path() / "data.db", "PRAGMA user_version"), 1) << name;
        EXPECT_EQ(scalar(entry.path() / "data.db", "SELECT count(*) FROM a"), 1) << name;
        ++complete;
    }
    EXPECT_GT(complete, 3);
    EXPECT_EQ(list_in(test_root()).size(), size_t(complete));
}

TEST(ScreenKill, UpdateLeavesTheOldPageOrTheWholeNewOne) {
    make_screen(test_root(), "app");
    const pid_t pid = spawn_child(test_root(), "update");
    ASSERT_GT(pid, 0);
    kill_after(pid, test_root() / ".progress", 23);
    auto page = paths::read_file(test_root() / "app/index.html");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), size_t(1 << 20));
    EXPECT_TRUE(page->find_first_not_of(page->front()) == std::string::npos) << "a page mixed from two writes";
}

// ---- The kit's database guard ---------------------------------------------------------

TEST_F(ScreenDb, KitDbAnswersFromPreparedStatementsOnly) {
    auto conn = open(db());
    ASSERT_TRUE(conn);
    KitDb kit(*conn);
    using Names = std::vector<std::string>;
    auto names = [](auto answer) {
        return std::holds_alternative<std::string>(answer) ? Names{"error: " + std::get<std::string>(answer)}
                                                           : std::get<Names>(answer);
    };
    auto verdict = [](auto answer) {
        return std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : std::string("ok");
    };
    EXPECT_EQ(names(kit.columns("SELECT a AS n, COUNT(*) FROM t")), (Names{"n", "COUNT(*)"}));
    EXPECT_EQ(names(kit.columns("DELETE FROM t")), Names{"error: must be one SELECT (this one changes data)"});
    EXPECT_EQ(names(kit.columns("SELECT 1; SELECT 2")), Names{"error: one statement per call"});
    EXPECT_EQ(names(kit.columns("SELECT * FROM nope")), Names{"error: no such table: nope"});
    EXPECT_EQ(names(kit.columns("SELECT id, text FROM _log")), (Names{"id", "text"}));

    EXPECT_EQ(verdict(kit.write_ok("UPDATE t SET a = ?1 WHERE id = ?2")), "ok");
    EXPECT_EQ(verdict(kit.write_ok("UPDATE t SET a = ?")),
              "needs ?1 (the new value) and ?2 (the row's key); it has 1 placeholder(s)");
    EXPECT_EQ(verdict(kit.write_ok("INSERT INTO t VALUES (?1, ?2)")),
              "must be one UPDATE (?1 is the new value, ?2 the row's key)");
    EXPECT_EQ(verdict(kit.write_ok("UPDATE _log SET text = ?1 WHERE id = ?2")),
              "refused: a screen may only read and change rows in its own tables (UPDATE _log SET text = ?1 WHERE id "
              "= ?2)");

    EXPECT_EQ(verdict(kit.action_ok("DELETE FROM t WHERE id = ?")), "ok");
    EXPECT_EQ(verdict(kit.action_ok("DELETE FROM t WHERE id = ?1")), "ok");
    EXPECT_EQ(verdict(kit.action_ok("DELETE FROM t WHERE id = :id")), "needs only ?1 (the row's key); it has 1 placeholder(s)");
    EXPECT_EQ(verdict(kit.action_ok("UPDATE t SET n = 1 WHERE id = ?1 AND a = ?2")),
              "needs only ?1 (the row's key); it has 2 placeholder(s)");

    EXPECT_EQ(names(kit.form_params("INSERT INTO t (a, n) VALUES (:title, :author)")), (Names{"title", "author"}));
    EXPECT_EQ(names(kit.form_params("UPDATE t SET a = :title WHERE a = :title")), Names{"title"});
    EXPECT_EQ(names(kit.form_params("INSERT INTO t (a, n) VALUES (:title, ?)")),
              Names{"error: name each value after its field (:title), not ? or ?1"});
    EXPECT_EQ(names(kit.form_params("REPLACE INTO t (a) VALUES (:a)")),
              Names{"error: must be one INSERT or UPDATE with :field values"});
    EXPECT_EQ(names(kit.form_params("WITH x AS (SELECT 1) INSERT INTO t (a) SELECT :a")),
              Names{"error: must be one INSERT or UPDATE with :field values"});

    // Nothing ran, and the connection has no authorizer left behind.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM t"), 0);
    EXPECT_TRUE(conn->exec("CREATE TABLE after_checks (x)"));

    auto two = check_layout(R"({"type":"page","children":[{"type":"stat","query":"SELECT a FROM t","label":"L","value":"b"}]})", kit);
    EXPECT_EQ(error_of(two),
              "layout has 2 problems; nothing was saved:\n"
              "- layout.children[0].value: the query has no column 'b' (it returns a)\n"
              "- layout: 'page' needs 'title'\n"
              "(`screen kit` lists every component and what it takes)");
}
