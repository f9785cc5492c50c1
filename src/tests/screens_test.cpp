// Screen folders, configuration, checks, creation and change, backups and
// restore, on real folders and real SQLite files under a per-test home.

#include "screens/screens.h"
#include "tests/support/screens_world.h"

#include "base/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

using namespace brek;
using namespace brek::screens;

namespace {

using brek::testing::error_of;
using brek::testing::put;
using brek::testing::slurp;

fs::path test_root() { return brek::testing::screens_root(); }

CreateSpec page_spec(std::string id, std::string name = "") {
    CreateSpec spec;
    spec.id = id;
    spec.config.name = name.empty() ? id : name;
    spec.config.refresh = "on-open";
    spec.html = "<html><body>hi</body></html>";
    spec.init_sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER);";
    return spec;
}

fs::path made(std::string id, CreateSpec spec = {}) {
    if (spec.id.empty()) spec = page_spec(id);
    auto r = create_in(test_root(), spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return test_root() / id;
}

std::vector<std::string> hidden_entries(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root, ec))
        if (e.path().filename().string().find(".staging-") != std::string::npos) out.push_back(e.path().filename());
    return out;
}

}  // namespace

TEST(ScreenFolders, RootFollowsTheEnvironment) {
    ::setenv("BREK_SCREENS_DIR", "/some/where", 1);
    EXPECT_EQ(root(), fs::path("/some/where"));
    ::unsetenv("BREK_SCREENS_DIR");
    EXPECT_EQ(root(), paths::home() / ".brek/screens");
    ::unsetenv("HOME");
    EXPECT_EQ(root(), fs::path("/tmp/.brek/screens"));
}

TEST(ScreenFolders, IdsSlugsAndPhrases) {
    for (std::string_view ok : std::vector<std::string_view>{"a", "0x", "accounts-kit", "abcdefghijabcdefghijabcdefghijabcdefghij"})
        EXPECT_TRUE(valid_id(ok)) << ok;
    for (std::string_view bad : std::vector<std::string_view>{"", "-x", "A", "a_b", "a.b", "../x", "a/b",
                                                             "abcdefghijabcdefghijabcdefghijabcdefghijk"})
        EXPECT_FALSE(valid_id(bad)) << bad;

    EXPECT_EQ(slug("Accounts"), "accounts");
    EXPECT_EQ(slug("My Café & Bar!"), "my-caf-bar");
    EXPECT_EQ(slug("Ünïcode"), "n-code");
    EXPECT_EQ(slug("?!"), "");
    EXPECT_EQ(slug("a - b"), "a-b");
    EXPECT_EQ(slug(std::string(60, 'q')), std::string(40, 'q'));
    EXPECT_EQ(slug(std::string(39, 'q') + " x"), std::string(39, 'q'));  // cut at a hyphen, the hyphen goes

    EXPECT_EQ(phrases(json("  open accounts ")), (std::vector<std::string>{"open accounts"}));
    EXPECT_EQ(phrases(json("")), std::vector<std::string>{});
    EXPECT_EQ(phrases(json::parse(R"(["a b", 3, "  ", " c d"])")), (std::vector<std::string>{"a b", "c d"}));
    EXPECT_EQ(phrases(json(nullptr)), std::nullopt);
    EXPECT_EQ(phrases(json(7)), std::nullopt);

    EXPECT_EQ(normalize_phrase("Café-Menü 2"), "café menü 2");
    EXPECT_EQ(normalize_phrase("Open   ACCOUNTS!!"), "open accounts");
    EXPECT_EQ(normalize_phrase("Open-Accounts!"), normalize_phrase("open  accounts"));
    EXPECT_EQ(normalize_phrase("don't"), "don t");
}

TEST(ScreenFolders, ListingSkipsWhatIsNoScreenAndSortsByTitle) {
    const fs::path r = test_root();
    put(r / "Accounts/screen.json", "{}");
    put(r / "-x/screen.json", "{}");
    fs::create_directories(r / "accounts");  // no screen.json
    put(r / "zeta/screen.json", R"({"name":"beta","shortcut":"cmd-opt-2","extra":1})");
    put(r / "alpha/screen.json", R"({"name":"Alpha","voice":["open alpha"]})");
    put(r / "plain/screen.json", "{}");
    put(r / "broken/screen.json", R"({"name":"a","name":"b"})");
    put(r / ".trash/old/screen.json", "{}");

    const auto list = list_in(r);
    std::vector<std::string> titles;
    for (const auto& s : list) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "beta", "plain"}));
    EXPECT_EQ(list[1].id, "zeta");
    EXPECT_EQ(list[1].shortcut, "cmd-opt-2");
    EXPECT_EQ(list[2].version, 0);
    EXPECT_FALSE(fs::exists(r / "plain/data.db"));  // listing never creates a database
    EXPECT_EQ(list_in(r / "missing").size(), 0u);

    EXPECT_TRUE(error_of(read_config_in(r, "broken")).starts_with("screen.json: ")) << error_of(read_config_in(r, "broken"));
    EXPECT_EQ(error_of(read_config_in(r, "nothing")), "no screen 'nothing'");
    EXPECT_EQ(error_of(read_config_in(r, "../x")), "'../x' is not a screen id (lowercase letters, digits, hyphens)");
    auto empty = read_config_in(r, "plain");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "");
    EXPECT_FALSE(empty->shortcut);
    // Unknown members are read past and not written back.
    EXPECT_EQ(config_text(*read_config_in(r, "zeta")),
              "{\n  \"name\": \"beta\",\n  \"icon\": \"\",\n  \"voice\": [],\n  \"shortcut\": \"cmd-opt-2\",\n"
              "  \"reads\": [],\n  \"refresh\": null\n}\n");
    EXPECT_TRUE(error_of(parse_config(R"({"name":null})")).size() > 0);
}

TEST(ScreenFolders, StampAndOpen) {
    made("notes");
    auto opened = open_in(test_root(), "notes");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["opened"], true);
    const json stamp_json = json::parse(slurp(test_root() / ".changed"));
    EXPECT_EQ(stamp_json["id"], "notes");
    EXPECT_EQ(stamp_json["what"], "open");
    EXPECT_GT(stamp_json["at"].get<uint64_t>(), 0u);
    EXPECT_FALSE(fs::exists(test_root() / ".changed.tmp"));
    EXPECT_EQ(error_of(open_in(test_root(), "nope")), "no screen 'nope'");
}

TEST(ScreenChecks, BridgeVerdictsAndRefusals) {
    struct Case {
        std::string sql;
        std::string answer;  // "read", "write" or the refusal
    };
    const std::vector<Case> cases = {
        {"SELECT 1; -- done", "read"},
        {"SELECT 1; SELECT 2", "one statement per call"},
        {"SELECT 1; DROP TABLE t", "one statement per call"},
        {";;", "empty statement"},
        {"SELECT * FROM t WHERE a = 'drop table x'", "read"},
        {"SELECT begin FROM t", "BEGIN is not allowed here; table changes go through `screen migrate`"},
        {"SELECT \"begin\" FROM t", "read"},
        {"SELECT [attach], `pragma` FROM t /* vacuum */", "read"},
        {"WITH x AS (SELECT 1) SELECT * FROM x", "read"},
        {"WITH x AS (SELECT 1) INSERT INTO t(a) SELECT * FROM x", "write"},
        {"EXPLAIN SELECT 1", "EXPLAIN is not allowed here: only SELECT, INSERT, UPDATE and DELETE. Table changes go "
                             "through `screen migrate`"},
        {"REPLACE INTO t VALUES (1)", "write"},
        {"PRAGMA table_info(t)", "PRAGMA is not allowed here: only SELECT, INSERT, UPDATE and DELETE. Table changes "
                                 "go through `screen migrate`"},
        {"ATTACH 'x' AS y", "ATTACH is not allowed here: only SELECT, INSERT, UPDATE and DELETE. Table changes go "
                            "through `screen migrate`"},
        {"SELECT load_extension('x')", "LOAD_EXTENSION is not allowed here; table changes go through `screen migrate`"},
        {"select 1e10, 0x1F, x'00'", "read"},
        {"SELECT 'it''s; DROP'", "read"},
        {"SELECT 'unclosed; DROP", "read"},
    };
    for (const auto& c : cases) {
        auto v = check_bridge_sql(c.sql);
        const std::string got = v ? (*v == Verdict::Read ? "read" : "write") : v.error().message;
        EXPECT_EQ(got, c.answer) << c.sql;
    }
    EXPECT_EQ(scan("SELECT Ärger FROM t").words, (std::vector<std::string>{"SELECT", "ÄRGER", "FROM", "T"}));
}

TEST(ScreenChecks, MigrationSql) {
    EXPECT_TRUE(check_migration_sql("CREATE TABLE a (x); CREATE INDEX i ON a(x);", false));
    EXPECT_EQ(error_of(check_migration_sql("DELETE FROM a", false)),
              "DELETE removes data. Migrations only add; ask the user first, then pass allow_destructive:true");
    EXPECT_TRUE(check_migration_sql("DELETE FROM a", true));
    EXPECT_EQ(error_of(check_migration_sql("CREATE TABLE a (x); COMMIT;", true)),
              "COMMIT is not allowed in a migration (Brek runs the transaction and the version number)");
    EXPECT_EQ(error_of(check_migration_sql("CREATE TRIGGER g AFTER INSERT ON a BEGIN SELECT 1; END;", true)),
              "BEGIN is not allowed in a migration (Brek runs the transaction and the version number)");
    EXPECT_EQ(error_of(check_migration_sql("  -- nothing\n", false)), "the migration is empty");
}

TEST(ScreenChecks, ConfigurationRules) {
    put(test_root() / "other/screen.json", R"({"name":"Other","voice":["Open Ledger!"],"shortcut":"cmd-opt-3"})");
    auto check = [&](auto change) {
        ScreenConfig c;
        c.name = "Mine";
        change(c);
        return error_of(validate_config_in(test_root(), "mine", c));
    };
    EXPECT_EQ(check([](ScreenConfig&) {}), "<ok>");
    EXPECT_EQ(check([](ScreenConfig& c) { c.name = std::string(58, 'n') + "   "; }),
              "screen.json: name must be 1-60 characters");
    EXPECT_EQ(check([](ScreenConfig& c) { c.name = "   "; }), "screen.json: name must be 1-60 characters");
    EXPECT_EQ(check([](ScreenConfig& c) { c.name = std::string(60, 'n'); }), "<ok>");
    EXPECT_EQ(check([](ScreenConfig& c) { c.voice = {"x", "a b", "c d", "e f", "g h", "i j"}; }),
              "screen.json: at most 5 voice phrases");
    EXPECT_EQ(check([](ScreenConfig& c) { c.voice = {"Open, Journal!"}; }),
              "voice phrase 'Open, Journal!' is one of Brek's own commands");
    EXPECT_EQ(check([](ScreenConfig& c) { c.voice = {"ledger"}; }),
              "voice phrase 'ledger' must be 2 or more words, under 60 characters");
    EXPECT_EQ(check([](ScreenConfig& c) { c.voice = {"open   LEDGER"}; }),
              "voice phrase 'open   LEDGER' already opens the screen 'other'");
    for (std::string bad : {"cmd-opt-0", "cmd-opt-10", "CMD-OPT-1", "cmd-opt-"})
        EXPECT_EQ(check([&](ScreenConfig& c) { c.shortcut = bad; }),
                  "shortcut '" + bad + "' is not allowed: screens get cmd-opt-1 to cmd-opt-9");
    EXPECT_EQ(check([](ScreenConfig& c) { c.shortcut = "cmd-opt-3"; }), "cmd-opt-3 already opens the screen 'other'");
    // A screen's own phrases and shortcut never clash with themselves.
    ScreenConfig own;
    own.name = "Other";
    own.voice = {"open ledger"};
    own.shortcut = "cmd-opt-3";
    EXPECT_TRUE(validate_config_in(test_root(), "other", own));
    EXPECT_EQ(check([](ScreenConfig& c) { c.call_brief = "DELETE FROM t"; }),
              "screen.json: call_brief must be one SELECT (1000 characters at most)");
    EXPECT_EQ(check([](ScreenConfig& c) { c.call_brief = "SELECT 1"; }), "<ok>");
}

TEST(ScreenChecks, PageFiles) {
    const fs::path f = paths::home() / "page";
    put(f / "index.html", "<p>hi</p><img src=\"pic.png\">");
    put(f / "screen.json", R"({"note":"https://fine.example"})");  // screen.json is not a page file
    EXPECT_TRUE(check_page_files(f));
    // Markers are tried in their order, not by position: the address is reported, not the @import.
    put(f / "style.css", "@IMPORT url('https://fonts.example/x.css');");
    EXPECT_EQ(error_of(check_page_files(f)),
              "style.css loads from outside (https://fonts.example/x.css');). Screens load nothing remote; put data "
              "in data.db");
    put(f / "style.css", "@import 'theme.css';");
    EXPECT_EQ(error_of(check_page_files(f)),
              "style.css loads from outside (@import 'theme.css';). Screens load nothing remote; put data in data.db");
    fs::remove(f / "style.css");
    fs::remove(f / "index.html");
    EXPECT_EQ(error_of(check_page_files(f)), "index.html is missing");
    put(f / "index.html", "x");
    put(f / "app.js", std::string(2097152, 'a'));
    EXPECT_EQ(error_of(check_page_files(f)), "page files are 2097153 bytes; the cap is 2097152");
    put(f / "app.js", "x");
    put(f / "big.bin", std::string(3000000, 'a'));  // other files do not count
    EXPECT_TRUE(check_page_files(f));
}

TEST(ScreenCreate, BadIdsAndTakenNamesTouchNothing) {
    for (std::string id : std::vector<std::string>{"../x", "A", std::string(41, 'a')})
        EXPECT_EQ(error_of(create_in(test_root(), page_spec(id))),
                  "'" + id + "' is not a screen id (lowercase letters, digits, hyphens)");
    EXPECT_FALSE(fs::exists(test_root()));
    put(test_root() / "taken", "a plain file");
    EXPECT_EQ(error_of(create_in(test_root(), page_spec("taken"))),
              "a screen 'taken' already exists; use update or migrate");
    EXPECT_EQ(slurp(test_root() / "taken"), "a plain file");
}

TEST(ScreenCreate, BuildsTheWholeAppAndAnnouncesIt) {
    auto spec = page_spec("books", "Books");
    spec.html = "  <p>keep my blanks</p>  ";
    spec.css = "body{color:var(--text)}";
    spec.seed_sql = "INSERT INTO t(a) VALUES ('x'); INSERT INTO t(a) VALUES ('y');\nINSERT INTO t(a) VALUES ('z');";
    auto r = create_in(test_root(), spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["seeded_rows"], 3);
    EXPECT_EQ((*r)["version"], 1);
    EXPECT_EQ((*r)["url"], "http://127.0.0.1:8423/screens/books/");
    EXPECT_FALSE(r->contains("layout_components"));
    const fs::path f = test_root() / "books";
    EXPECT_EQ(slurp(f / "index.html"), spec.html);
    EXPECT_EQ(slurp(f / "migrations/001_init.sql"), spec.init_sql);
    EXPECT_TRUE(fs::is_directory(f / ".backups"));
    EXPECT_EQ(json::parse(slurp(test_root() / ".changed"))["what"], "create");
    EXPECT_TRUE(hidden_entries(test_root()).empty());

    auto schema = schema_in(test_root(), "books");
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)["version"], 1);
    std::vector<std::string> objects;
    for (const auto& o : (*schema)["objects"]) objects.push_back(o["type"].get<std::string>() + ":" + o["name"].get<std::string>());
    EXPECT_EQ(objects, (std::vector<std::string>{"index:_log_pending", "table:_changes", "table:_log", "table:t"}));

    EXPECT_EQ(error_of(create_in(test_root(), spec)), "a screen 'books' already exists; use update or migrate");
    EXPECT_EQ(list_in(test_root())[0].version, 1);
}

TEST(ScreenCreate, EveryLateFailureLeavesNoStagingFolder) {
    struct Case {
        std::string name;
        std::function<void(CreateSpec&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"drop in seed", [](CreateSpec& s) { s.seed_sql = "INSERT INTO t(a) VALUES (1); DROP TABLE t;"; },
         "seed_sql: DROP is not allowed; seed rows with INSERT"},
        {"seed into the log", [](CreateSpec& s) { s.seed_sql = "INSERT INTO _changes(who,sql,params,rows) VALUES ('a','b','c',1)"; },
         "seed_sql: refused: a screen may only read and change rows in its own tables (INSERT INTO "
         "_changes(who,sql,params,rows) VALUES ('a','b','c',1))"},
        {"broken init", [](CreateSpec& s) { s.init_sql = "CREATE TABLE (oops"; }, "migration 001: near \"(\": syntax error"},
        {"destructive init", [](CreateSpec& s) { s.init_sql = "DROP TABLE x"; },
         "DROP removes data. Migrations only add; ask the user first, then pass allow_destructive:true"},
        {"remote page", [](CreateSpec& s) { s.js = "fetch('https://evil.example/x')"; },
         "app.js loads from outside (https://evil.example/x')). Screens load nothing remote; put data in data.db"},
        {"bad layout", [](CreateSpec& s) { s.layout = R"({"type":"page","title":"T","children":[{"type":"Lable"}]})"; },
         "layout has 1 problem; nothing was saved:\n- layout.children[0]: there is no component 'Lable' (did you "
         "mean 'table'?) (the kit has badge, calendar, card, card_list, chart_bar, chart_line, chart_pie, detail, "
         "empty, filter_bar, form, grid, kanban, list, page, progress, section, stat, stat_row, table, tabs, "
         "timeline)\n(`screen kit` lists every component and what it takes)"},
    };
    for (const auto& c : cases) {
        auto spec = page_spec("app");
        c.change(spec);
        EXPECT_EQ(error_of(create_in(test_root(), spec)), c.error) << c.name;
        EXPECT_FALSE(fs::exists(test_root() / "app")) << c.name;
        EXPECT_TRUE(hidden_entries(test_root()).empty()) << c.name;
    }
}

TEST(ScreenCreate, StagingLeftByAKilledCreateIsClearedWhenOld) {
    const std::string fresh = fmt::format(".app.staging-{}", now_nanos());
    put(test_root() / ".app.staging-1/screen.json", "{}");
    put(test_root() / fresh / "screen.json", "{}");
    put(test_root() / ".other.staging-1/screen.json", "{}");
    made("app");
    EXPECT_FALSE(fs::exists(test_root() / ".app.staging-1"));
    EXPECT_TRUE(fs::exists(test_root() / fresh));  // a create running now may own it
    EXPECT_TRUE(fs::exists(test_root() / ".other.staging-1"));
}

TEST(ScreenCreate, KitLayoutGetsThePlaceholderPageAndNormalisedLayout) {
    auto spec = page_spec("kit");
    spec.html = " ";
    spec.layout = R"({"title":"Kit","type":"page","children":[{"type":"stat","query":"SELECT count(*) AS n FROM t","label":"Rows","value":"n"}]})";
    auto r = create_in(test_root(), spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["layout_components"], 2);
    EXPECT_NE(slurp(test_root() / "kit/index.html").find("This screen is drawn by Brek from its layout."), std::string::npos);
    EXPECT_EQ(json::parse(slurp(test_root() / "kit/layout.json")), json::parse(*spec.layout));
    EXPECT_TRUE(slurp(test_root() / "kit/layout.json").starts_with("{\n  \"children\""));

    auto ok = validate_layout_in(test_root(), "kit", *spec.layout);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (json{{"id", "kit"}, {"ok", true}, {"components", 2}}));
    EXPECT_EQ(error_of(validate_layout_in(test_root(), "kit", "{")).rfind("layout is not JSON: ", 0), 0u);
    const std::string missing_column =
        error_of(validate_layout_in(test_root(), "kit", R"({"type":"page","title":"K","children":[{"type":"stat","query":"SELECT nope FROM t","label":"L","value":"n"}]})"));
    EXPECT_EQ(missing_column, "layout has 1 problem; nothing was saved:\n- layout.children[0].query: no such column: nope\n"
                              "(`screen kit` lists every component and what it takes)");
}

TEST(ScreenUpdate, NamesSettingsAndRollBack) {
    const fs::path f = made("notes");
    EXPECT_EQ(error_of(update_in(test_root(), "notes", {{"data.db", "x"}}, std::nullopt)),
              "'data.db' is not a page file (index.html, style.css, app.js, layout.json)");
    EXPECT_EQ(error_of(update_in(test_root(), "notes", {{"../notes/index.html", "x"}}, std::nullopt)),
              "'../notes/index.html' is not a page file (index.html, style.css, app.js, layout.json)");
    EXPECT_TRUE(page_backups(f).empty());

    // Settings only: no files, still a page backup; a null call_brief drops the member.
    put(f / "screen.json", R"({"name":"notes","call_brief":"SELECT 1"})");
    auto r = update_in(test_root(), "notes", {}, json{{"name", "Notes"}, {"call_brief", nullptr}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["updated"], json::array());
    EXPECT_EQ((*r)["config"]["name"], "Notes");
    EXPECT_EQ(page_backups(f).size(), 1u);
    EXPECT_EQ(slurp(f / "screen.json").find("call_brief"), std::string::npos);
    EXPECT_EQ(error_of(update_in(test_root(), "notes", {}, json{{"name", nullptr}})).rfind("screen.json: ", 0), 0u);

    // A script that loads from outside: the old files come back, a new file goes again.
    put(f / "app.js", "old();");
    const std::string before_index = slurp(f / "index.html");
    EXPECT_TRUE(error_of(update_in(test_root(), "notes", {{"index.html", "<p>new</p>"}, {"app.js", "fetch('http://x.example')"}},
                                   std::nullopt))
                    .starts_with("app.js loads from outside"));
    EXPECT_EQ(slurp(f / "app.js"), "old();");
    EXPECT_EQ(slurp(f / "index.html"), before_index);
    fs::remove(f / "app.js");
    EXPECT_FALSE(update_in(test_root(), "notes", {{"app.js", "new WebSocket('wss://x')"}}, std::nullopt));
    EXPECT_FALSE(fs::exists(f / "app.js"));

    // A layout with problems fails the whole update before anything is written.
    const size_t backups = page_backups(f).size();
    EXPECT_TRUE(error_of(update_in(test_root(), "notes", {{"index.html", "x"}, {"layout.json", R"({"type":"page"})"}},
                                   std::nullopt))
                    .starts_with("layout has 1 problem; nothing was saved:\n- layout: 'page' needs 'title'"));
    EXPECT_EQ(page_backups(f).size(), backups);
    EXPECT_EQ(slurp(f / "index.html"), before_index);

    auto good = update_in(test_root(), "notes", {{"index.html", "<p>v2</p>"}}, std::nullopt);
    ASSERT_TRUE(good);
    EXPECT_EQ(slurp(f / "index.html"), "<p>v2</p>");
    EXPECT_EQ(json::parse(slurp(test_root() / ".changed"))["what"], "update");
    // The newest page backup holds the page as it was before.
    auto restored = restore_page_in(test_root(), "notes", "latest");
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(slurp(f / "index.html"), before_index);
}

TEST(ScreenBackups, NamesListingAndPruning) {
    const fs::path f = made("data");
    auto conn = open(f / "data.db");
    ASSERT_TRUE(conn);
    // Same label, same second: the counter follows the label.
    put(f / ".backups" / (sqlite_stamp(*conn, "%Y%m%d-%H%M%S") + "-manual.db"), "");
    auto second = backup_with(*conn, f, "manual");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ends_with("-manual-2.db") || second->ends_with("-manual.db")) << *second;

    EXPECT_TRUE(daily_backup(f));
    const size_t after_first = backups_in(test_root(), "data")->size();
    EXPECT_TRUE(daily_backup(f));  // the same day: nothing new
    EXPECT_EQ(backups_in(test_root(), "data")->size(), after_first);

    // Fourteen older daily backups and one manual: a new day's backup keeps 14 dailies, the manual stays.
    fs::remove_all(f / ".backups");
    for (int d = 1; d <= 14; ++d) put(f / ".backups" / fmt::format("200001{:02}-000000-daily.db", d), "");
    put(f / ".backups/20000101-000000-manual.db", "");
    EXPECT_TRUE(daily_backup(f));
    auto names = *backups_in(test_root(), "data");
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.find("-daily") != std::string::npos; }), 14);
    EXPECT_EQ(std::ranges::find(names, "20000101-000000-daily.db"), names.end());
    EXPECT_NE(std::ranges::find(names, "20000101-000000-manual.db"), names.end());

    // Twenty-one page backups: the oldest folder goes with its contents.
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(backup_page(f));
    EXPECT_EQ(page_backups(f).size(), 20u);
    // Database backups come first, newest first, then page backups.
    names = *backups_in(test_root(), "data");
    EXPECT_TRUE(names.front().ends_with(".db"));
    EXPECT_TRUE(names.back().starts_with("page-"));
    EXPECT_TRUE(backups_in(test_root(), "fresh-none").error().message == "no screen 'fresh-none'");
    fs::remove_all(f / ".backups");
    EXPECT_EQ(backups_in(test_root(), "data")->size(), 0u);
}

TEST(ScreenBackups, RestoreTakesOnlyListedNamesAndSavesFirst) {
    const fs::path f = made("ledger");
    ASSERT_TRUE(exec_in(test_root(), "ledger", "INSERT INTO t(a) VALUES ('before')", {}, "agent"));
    auto conn = open(f / "data.db");
    ASSERT_TRUE(conn);
    auto saved = backup_with(*conn, f, "manual");
    ASSERT_TRUE(saved);
    conn->close();
    ASSERT_TRUE(exec_in(test_root(), "ledger", "INSERT INTO t(a) VALUES ('after')", {}, "agent"));
    ASSERT_TRUE(backup_page(f));  // a page backup newer than every database backup

    put(paths::home() / "etc-passwd", "root:x:0:0");
    for (std::string bad : {"../../etc/passwd", "../../../etc-passwd", "page-1", ""})
        EXPECT_EQ(error_of(restore_in(test_root(), "ledger", bad)), "no backup '" + bad + "'; see screen backups");
    EXPECT_EQ(error_of(restore_in(test_root(), "ledger", page_backups(f).front())),
              "no backup '" + page_backups(f).front() + "'; see screen backups");

    // A backup that is no database: refused, and nothing changes (no pre-restore copy either).
    put(f / ".backups/99990101-000000-junk.db", "this is not sqlite at all, not even close........");
    const auto listed = *backups_in(test_root(), "ledger");
    EXPECT_EQ(error_of(restore_in(test_root(), "ledger", "latest")),
              "99990101-000000-junk.db is not readable: file is not a database");
    EXPECT_EQ(*backups_in(test_root(), "ledger"), listed);
    fs::remove(f / ".backups/99990101-000000-junk.db");

    auto r = restore_in(test_root(), "ledger", *saved);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["version"], 1);
    EXPECT_TRUE((*r)["previous_saved_as"].get<std::string>().find("-pre-restore") != std::string::npos);
    auto rows = exec_in(test_root(), "ledger", "SELECT a FROM t ORDER BY id", {}, "page");
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)["rows"], json::parse(R"([["before"]])"));
    EXPECT_EQ(json::parse(slurp(test_root() / ".changed"))["what"], "restore");
    // The restore itself can be undone.
    ASSERT_TRUE(restore_in(test_root(), "ledger", (*r)["previous_saved_as"].get<std::string>()));
    EXPECT_EQ((*exec_in(test_root(), "ledger", "SELECT count(*) FROM t", {}, "page"))["rows"], json::parse("[[2]]"));

    fs::remove_all(f / ".backups");
    EXPECT_EQ(error_of(restore_in(test_root(), "ledger", "latest")), "this screen has no backups");
    EXPECT_EQ(error_of(restore_page_in(test_root(), "ledger", "latest")), "this screen has no earlier page");
    EXPECT_EQ(error_of(restore_page_in(test_root(), "ledger", "../x")), "no page backup '../x'; see screen backups");
}

TEST(ScreenBackups, PageRestoreKeepsFilesTheBackupLacks) {
    const fs::path f = made("pages");
    put(f / "style.css", "a{}");
    put(f / "layout.json", "{}");
    const fs::path b = f / ".backups/page-5";
    put(b / "screen.json", R"({"name":"Old name"})");
    put(b / "layout.json", R"({"old":true})");
    const std::string index = slurp(f / "index.html");
    auto r = restore_page_in(test_root(), "pages", "page-5");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slurp(f / "layout.json"), R"({"old":true})");
    EXPECT_EQ(read_config_in(test_root(), "pages")->name, "Old name");
    EXPECT_EQ(slurp(f / "index.html"), index);
    EXPECT_EQ(slurp(f / "style.css"), "a{}");
    const fs::path saved = f / ".backups" / (*r)["previous_saved_as"].get<std::string>();
    EXPECT_EQ(slurp(saved / "layout.json"), "{}");
    EXPECT_TRUE(fs::exists(saved / "index.html"));

    fs::remove(b / "layout.json");
    ASSERT_TRUE(restore_page_in(test_root(), "pages", "page-5"));
    EXPECT_FALSE(fs::exists(f / "layout.json"));
}
