// The Screens tool as agents use it: the dispatcher's refusals and argument
// forms, the app log turned into rows exactly once, the agent pass kept as one
// scheduler task per app, and one call per action group through the real tool
// server on loopback.

#include "health/health.h"
#include "mcp_handler/apps_tools.h"
#include "mcp_http/mcp_http.h"
#include "screens/screens.h"
#include "session_log/db.h"
#include "tests/http_probe.h"
#include "tests/support/screens_world.h"

#include "base/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace brek;
using namespace brek::screens;

namespace {

using brek::testing::error_of;
using brek::testing::slurp;

fs::path test_root() { return brek::testing::screens_root(); }

std::string call(const json& args) {
    auto r = tool_in(test_root(), args);
    return r ? *r : "ERR " + r.error().message;
}

json ok(const json& args) {
    auto r = tool_in(test_root(), args);
    EXPECT_TRUE(r) << args.dump() << ": " << error_of(r);
    return r ? json::parse(*r) : json();
}

void make_app(std::string id = "food") {
    ok({{"action", "create"},
        {"id", id},
        {"title", "Food"},
        {"html", "<p>food</p>"},
        {"init_sql", "CREATE TABLE meals (id INTEGER PRIMARY KEY, what TEXT NOT NULL, log_id INTEGER UNIQUE);"}});
}

int64_t scalar(std::string_view id, const std::string& sql) {
    auto conn = open_read_only(test_root() / std::string(id) / "data.db");
    if (!conn) return -1;
    auto v = conn->query_int(sql);
    return v && *v ? **v : -1;
}

// The scheduler's side of the agent pass as this layer sees it: its words
// ("every N hours" repeats, "tomorrow at nine" runs once) and its task table.
void install_scheduler_standin() {
    app_log::Scheduler s;
    s.parse = [](std::string_view when, int64_t now) -> Result<app_log::ParsedWhen> {
        if (when == "tomorrow at nine") return app_log::ParsedWhen{std::nullopt, now + 86400};
        int hours = 0;
        if (std::sscanf(std::string(when).c_str(), "every %d hours", &hours) == 1 && hours > 0)
            return app_log::ParsedWhen{fmt::format("{}h", hours), now + hours * 3600};
        if (when == "every day 21:00") return app_log::ParsedWhen{"daily", now + 3600};
        return fail(fmt::format("cannot read \"{}\" as a time", when));
    };
    s.ensure_table = [](sql::Connection& conn) -> Result<void> {
        return conn.exec(
            "CREATE TABLE IF NOT EXISTS scheduled_tasks (id INTEGER PRIMARY KEY, task TEXT, when_text TEXT, repeat "
            "TEXT, target_kind TEXT, target_project TEXT, next_run INTEGER, active INTEGER)");
    };
    s.active_tasks = [](sql::Connection& conn) -> Result<std::vector<app_log::SchedulerTask>> {
        std::vector<app_log::SchedulerTask> out;
        auto stmt = conn.prepare("SELECT id, task, when_text, target_project FROM scheduled_tasks WHERE active = 1");
        if (!stmt) return std::unexpected(stmt.error());
        while (*stmt->step()) out.push_back({stmt->int64(0), stmt->text(1), stmt->text(2), stmt->text(3)});
        return out;
    };
    s.add = [](sql::Connection& conn, const app_log::PassTask& t) -> Result<int64_t> {
        auto stmt = conn.prepare(
            "INSERT INTO scheduled_tasks (task, when_text, repeat, target_kind, target_project, next_run, active) "
            "VALUES (?1, ?2, ?3, 'session', ?4, ?5, 1)");
        if (!stmt) return std::unexpected(stmt.error());
        (void)stmt->bind_all(t.task, t.when_text, t.repeat, t.target_project, t.next_run);
        if (auto r = stmt->run(); !r) return std::unexpected(r.error());
        return conn.last_insert_rowid();
    };
    app_log::SCHEDULER.set(std::move(s));
}

std::vector<std::pair<int64_t, std::string>> active_tasks() {
    auto conn = session_log::shared_rw();
    std::vector<std::pair<int64_t, std::string>> out;
    if (!conn) return out;
    auto stmt = conn->conn().prepare("SELECT id, when_text FROM scheduled_tasks WHERE active = 1 ORDER BY id");
    if (!stmt) return out;
    while (*stmt->step()) out.emplace_back(stmt->int64(0), stmt->text(1));
    return out;
}

}  // namespace

TEST(ScreenTool, ActionsAndArgumentsAreCheckedInTheirOrder) {
    struct Case {
        json args;
        std::string answer;
    } cases[] = {
        {{{"action", "List"}},
         "ERR screen: unknown action 'List' (list, kit, validate, schema, create, sample, migrate, sql, update, bind, "
         "backup, backups, restore, restore_page, remove, open, log, pending, process)"},
        {{{"action", "open"}}, "ERR screen open: missing 'id'"},
        {{{"action", "open"}, {"id", "   "}}, "ERR screen open: missing 'id'"},
        {{{"action", "sql"}, {"params", "x"}}, "ERR screen sql: 'params' must be an array"},
        {{{"action", "sql"}, {"id", "food"}}, "ERR screen sql: missing 'sql'"},
        {{{"action", "create"}, {"title", "X"}}, "ERR screen create: give 'layout' (kit components; see `screen kit`) or 'html'"},
        {{{"action", "create"}, {"html", "<p/>"}}, "ERR screen create: missing 'title'"},
        {{{"action", "create"}, {"title", "!!"}, {"html", "<p/>"}, {"init_sql", "CREATE TABLE t (a);"}},
         "ERR '' is not a screen id (lowercase letters, digits, hyphens)"},
        {{{"action", "validate"}, {"id", "food"}}, "ERR screen validate: missing 'layout'"},
        {{{"action", "update"}, {"id", "food"}, {"title", "  "}},
         "ERR screen update: give layout, html, css, js, title, icon, notifications or agent_pass"},
        {{{"action", "bind"}, {"id", "food"}}, "ERR screen bind: give voice and/or shortcut"},
        {{{"action", "bind"}, {"id", "food"}, {"shortcut", 3}}, "ERR screen bind: 'shortcut' is a string like cmd-opt-1"},
        {{{"action", "migrate"}, {"id", "food"}}, "ERR screen migrate: missing 'sql'"},
        {{{"action", "log"}, {"id", "food"}, {"text", "x"}, {"source", "notification"}},
         "ERR screen log: source 'notification' is the app's own; use call, chat or agent"},
        {{{"action", "log"}, {"id", "food"}, {"text", "x"}, {"source", "Call"}},
         "ERR screen log: source must be one of notification, call, chat, agent"},
        {{{"action", "log"}, {"id", "food"}}, "ERR screen log: missing 'text'"},
        {{{"action", "process"}, {"id", "food"}, {"done", 1}},
         "ERR screen process: missing 'done' (the log ids this call handles)"},
        {{{"action", "process"}, {"id", "food"}, {"done", {1.5}}}, "ERR screen process: 'done' holds log ids (integers)"},
        {{{"action", "process"}, {"id", "food"}, {"done", {1}}},
         "ERR screen process: with no statements, say in 'note' why nothing was written"},
        {{{"action", "process"}, {"id", "food"}, {"done", json::array()}, {"note", "x"}},
         "ERR screen process: 'done' is empty: name the log ids (from `screen pending`) this call handles"},
        {{{"action", "process"}, {"id", "food"}, {"done", {1}}, {"statements", {{{"sql", "SELECT 1 FROM meals"}}}}},
         "ERR screen process: 'SELECT 1 FROM meals' is a read; process takes INSERT, UPDATE or DELETE"},
    };
    make_app();
    for (const auto& c : cases) EXPECT_EQ(call(c.args), c.answer) << c.args.dump();

    // No action lists; list without .keys.json answers keys null.
    const json listed = ok(json::object());
    EXPECT_TRUE(listed["keys"].is_null());
    EXPECT_EQ(listed["screens"][0]["id"], "food");
    EXPECT_EQ(ok({{"action", "kit"}})["version"], 1);
}

TEST(ScreenTool, BindCreateUpdateAndSampleArguments) {
    // A create without id takes the title's slug; a voice string and an array give the same phrase.
    const json made = ok({{"action", "create"},
                          {"title", "Daily Water"},
                          {"voice", {"open water", "", 3}},
                          {"html", "<p/>"},
                          {"init_sql", "CREATE TABLE t (a);"}});
    EXPECT_EQ(made["id"], "daily-water");
    EXPECT_EQ(read_config_in(test_root(), "daily-water")->voice, std::vector<std::string>{"open water"});

    const json bound = ok({{"action", "bind"}, {"id", "daily-water"}, {"shortcut", "  CMD-OPT-1 "}});
    EXPECT_EQ(bound["shortcut"], "cmd-opt-1");
    EXPECT_EQ(bound["voice"], json::array({"open water"}));
    EXPECT_TRUE(bound.contains("note"));
    const json cleared = ok({{"action", "bind"}, {"id", "daily-water"}, {"shortcut", "none"}, {"voice", json::array()}});
    EXPECT_TRUE(cleared["shortcut"].is_null());
    EXPECT_EQ(cleared["voice"], json::array());
    EXPECT_NE(slurp(test_root() / "daily-water/screen.json").find("\"shortcut\": null"), std::string::npos);

    // A phrase another app holds is refused and screen.json keeps its content.
    ok({{"action", "bind"}, {"id", "daily-water"}, {"voice", "open water"}});
    ok({{"action", "create"}, {"id", "other"}, {"title", "Other"}, {"html", "<p/>"}, {"init_sql", "CREATE TABLE t (a);"}});
    const std::string before = slurp(test_root() / "other/screen.json");
    EXPECT_TRUE(call({{"action", "bind"}, {"id", "other"}, {"voice", "Open Water"}}).starts_with("ERR "));
    EXPECT_EQ(slurp(test_root() / "other/screen.json"), before);

    // An empty html is a page file; agent_pass {} removes the pass.
    ok({{"action", "update"}, {"id", "other"}, {"html", ""}});
    EXPECT_EQ(slurp(test_root() / "other/index.html"), "");

    // Samples: the page sample takes accounts, then accounts-2 without the phrase; the kit one its own ids.
    EXPECT_EQ(ok({{"action", "sample"}})["id"], "accounts");
    EXPECT_EQ(ok({{"action", "sample"}})["id"], "accounts-2");
    EXPECT_EQ(read_config_in(test_root(), "accounts")->voice, std::vector<std::string>{"open accounts"});
    EXPECT_TRUE(read_config_in(test_root(), "accounts-2")->voice.empty());
    EXPECT_EQ(read_config_in(test_root(), "accounts-2")->name, "Accounts 2");
    const json kit = ok({{"action", "sample"}, {"layout", true}});
    EXPECT_EQ(kit["id"], "accounts-kit");
    EXPECT_EQ(kit["layout_components"].is_number(), true);
    const json totals = ok({{"action", "sql"},
                            {"id", "accounts-kit"},
                            {"sql",
                             "SELECT sum(amount_paise) AS invoiced, sum(CASE WHEN status = 'paid' THEN amount_paise "
                             "ELSE 0 END) AS paid, sum(CASE WHEN status = 'sent' THEN amount_paise ELSE 0 END) AS due "
                             "FROM invoices WHERE status <> 'void'"}});
    EXPECT_EQ(totals["rows"][0], json::array({24890000, 5750000, 18150000}))
        << totals.dump();
    EXPECT_EQ(ok({{"action", "sample"}, {"layout", true}})["id"], "accounts-kit-2");
    EXPECT_EQ(create_sample_app_in(test_root())->at("id"), "accounts-3");
}

TEST(ScreenAppLog, RowsAreTurnedIntoDataExactlyOnce) {
    make_app();
    for (int i = 0; i < 3; ++i) ok({{"action", "log"}, {"id", "food"}, {"text", fmt::format("  meal {}  ", i)}});
    const json logged = ok({{"action", "log"}, {"id", "food"}, {"text", std::string(2000, 'x')}, {"kind", std::string(50, 'k')}});
    EXPECT_NE(logged["note"].get<std::string>().find("has no agent pass yet"), std::string::npos);
    EXPECT_EQ(call({{"action", "log"}, {"id", "food"}, {"text", std::string(2001, 'x')}}),
              "ERR screen log: 'text' is over 2000 characters");
    EXPECT_EQ(scalar("food", "SELECT length(kind) FROM _log WHERE id = 4"), 40);

    json pending = ok({{"action", "pending"}, {"id", "food"}});
    ASSERT_EQ(pending["pending"].size(), 4u);
    EXPECT_EQ(pending["pending"][0]["text"], "meal 0");
    EXPECT_EQ(pending["pending"][0]["source"], "chat");
    EXPECT_EQ(pending["more"], 0);

    // A write the authorizer refuses, a placeholder mismatch and a missing row
    // each leave everything pending and nothing written.
    const json bad_cases[] = {
        {{"action", "process"}, {"id", "food"}, {"done", {1}},
         {"statements", {{{"sql", "INSERT INTO _log (source, text) VALUES ('chat', 'x')"}}}}},
        {{"action", "process"}, {"id", "food"}, {"done", {1}},
         {"statements", {{{"sql", "INSERT INTO meals (what) VALUES (?)"}, {"params", json::array()}}}}},
        {{"action", "process"}, {"id", "food"}, {"done", {1, 9, 7}},
         {"statements", {{{"sql", "INSERT INTO meals (what) VALUES ('x')"}}}}},
        {{"action", "process"}, {"id", "food"}, {"done", {1}},
         {"statements", {{{"sql", "INSERT INTO meals (what) VALUES ('ok')"}}, {{"sql", "INSERT INTO meals (nope) VALUES (1)"}}}}},
    };
    const std::string answers[] = {
        "ERR screen process: refused: a screen may only read and change rows in its own tables (INSERT INTO _log "
        "(source, text) VALUES ('chat', 'x')); nothing was written and the log rows stay pending",
        "ERR screen process: 'INSERT INTO meals (what) VALUES (?)' has 1 placeholders but 0 values were given; nothing "
        "was written and the log rows stay pending",
        "ERR screen process: no log row [7, 9] in food; nothing was written",
        "ERR screen process: table meals has no column named nope; nothing was written and the log rows stay pending",
    };
    for (size_t i = 0; i < std::size(bad_cases); ++i) EXPECT_EQ(call(bad_cases[i]), answers[i]);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM meals"), 0);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _log WHERE done_at IS NULL"), 4);

    const json done = ok({{"action", "process"},
                          {"id", "food"},
                          {"done", {2, 1, 2}},
                          {"statements",
                           {{{"sql", "INSERT INTO meals (what, log_id) VALUES (?, ?)"}, {"params", {"dal", 1}}},
                            {{"sql", "INSERT INTO meals (what, log_id) VALUES (?, ?)"}, {"params", {"rice", 2}}}}},
                          {"note", std::string(400, 'n')}});
    EXPECT_EQ(done["processed"], json::array({1, 2}));
    EXPECT_EQ(done["writes"], json::array({1, 1}));
    EXPECT_EQ(done["note"].get<std::string>().size(), 300u);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _changes WHERE who = 'agent'"), 2);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _log WHERE done_by = 'agent'"), 2);

    // The same rows again: refused whole, naming the done ones (a missing id is named first).
    const std::string again = call({{"action", "process"}, {"id", "food"}, {"done", {1, 3}}, {"note", "again"}});
    EXPECT_TRUE(again.starts_with("ERR screen process: already processed: 1 (done ")) << again;
    EXPECT_EQ(call({{"action", "process"}, {"id", "food"}, {"done", {1, 99}}, {"note", "x"}}),
              "ERR screen process: no log row [99] in food; nothing was written");
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _log WHERE id = 3 AND done_at IS NULL"), 1);
}

TEST(ScreenAppLog, TwoAgentsOverTheSameRowsCommitOnce) {
    make_app();
    ok({{"action", "log"}, {"id", "food"}, {"text", "eggs"}});
    std::string answers[2];
    std::thread workers[2];
    for (int w = 0; w < 2; ++w)
        workers[w] = std::thread([&, w] {
            answers[w] = call({{"action", "process"},
                               {"id", "food"},
                               {"done", {1}},
                               {"statements", {{{"sql", "INSERT INTO meals (what, log_id) VALUES ('eggs', 1)"}}}}});
        });
    for (auto& w : workers) w.join();
    const int committed = int(!answers[0].starts_with("ERR")) + int(!answers[1].starts_with("ERR"));
    EXPECT_EQ(committed, 1) << answers[0] << "\n" << answers[1];
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM meals"), 1);
}

TEST(ScreenAgentPass, OneTaskPerAppInStepWithItsConfiguration) {
    install_scheduler_standin();
    const json pass = {{"when", "every 2 hours"}, {"instruction", "Turn each meal into a row of meals."}};
    // The checks of the pass itself.
    struct Case {
        json pass;
        std::string error;
    } cases[] = {
        {"x", "screen.json: agent_pass: must be {\"when\": \u2026, \"instruction\": \u2026}"},
        {{{"instruction", "long enough text"}}, "screen.json: agent_pass: \"when\" is needed, like \"every 2 hours\""},
        {{{"when", "tomorrow at nine"}, {"instruction", "long enough text"}},
         "screen.json: agent_pass: \"when\" must repeat, like \"every 2 hours\" or \"every day 21:00\""},
        {{{"when", "sometime"}, {"instruction", "long enough text"}}, "screen.json: agent_pass: cannot read \"sometime\" as a time"},
        {{{"when", "every 2 hours"}, {"instruction", "123456789"}},
         "screen.json: agent_pass: \"instruction\" is needed, 10 to 800 characters: what to work out and which table to write"},
        {{{"when", "every 2 hours"}, {"instruction", std::string(801, 'i')}},
         "screen.json: agent_pass: \"instruction\" is needed, 10 to 800 characters: what to work out and which table to write"},
        {{{"when", "every 2 hours"}, {"instruction", std::string(800, 'i')}}, "<ok>"},
    };
    for (const auto& c : cases) {
        ScreenConfig config;
        config.agent_pass = c.pass;
        EXPECT_EQ(error_of(app_log::agent_pass(config)), c.error) << c.pass.dump();
    }

    // The tool's front: create, update and remove keep exactly one active task.
    auto made = tool({{"action", "create"}, {"title", "Food"}, {"html", "<p/>"}, {"agent_pass", pass},
                      {"init_sql", "CREATE TABLE meals (what TEXT);"}});
    ASSERT_TRUE(made) << made.error().message;
    auto tasks = active_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    const int64_t first = tasks[0].first;
    EXPECT_EQ(*app_log::sync_schedule(root(), "food"), first) << "a second sync keeps the task";
    ASSERT_TRUE(tool({{"action", "update"}, {"id", "food"}, {"agent_pass", {{"when", "every day 21:00"}, {"instruction", pass["instruction"]}}}}));
    tasks = active_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].second, "every day 21:00");
    EXPECT_NE(tasks[0].first, first);

    // The brief: none while nothing is pending, then the count in words.
    EXPECT_FALSE(*app_log::pass_brief_in(root(), "food"));
    ASSERT_TRUE(tool({{"action", "log"}, {"id", "food"}, {"text", "toast"}}));
    auto brief = app_log::pass_brief_in(root(), "food");
    ASSERT_TRUE(brief && *brief);
    EXPECT_TRUE((**brief).starts_with("\n\nFood (app `food`) has 1 new log row to turn into rows.")) << **brief;
    EXPECT_NE((**brief).find("`screen pending {id: \"food\"}`"), std::string::npos);

    // A launch syncs every app again, as many times as it likes: still one task.
    app_log::sync_all(root());
    app_log::sync_all(root());
    ASSERT_EQ(active_tasks().size(), 1u);
    EXPECT_EQ(active_tasks()[0].first, tasks[0].first);

    ASSERT_TRUE(tool({{"action", "remove"}, {"id", "food"}}));
    EXPECT_TRUE(active_tasks().empty());
    EXPECT_EQ(error_of(app_log::pass_brief_in(root(), "food")), "the app food is gone");

    // Markers are read only at the very start, and only with a valid id.
    EXPECT_EQ(app_log::pass_marker("[app-pass:daily-water] The agent pass"), "daily-water");
    EXPECT_FALSE(app_log::pass_marker("[app-pass:Daily] x"));
    EXPECT_FALSE(app_log::pass_marker(" [app-pass:food] x"));
    EXPECT_FALSE(app_log::pass_marker("[app-pass:food x"));
}

TEST(ScreenAgentPass, AFailingSyncNeverFailsTheCreate) {
    // No scheduler installed: the create answers as usual and the warning is only logged.
    auto made = tool({{"action", "create"}, {"title", "Food"}, {"html", "<p/>"}, {"init_sql", "CREATE TABLE m (a);"},
                      {"agent_pass", {{"when", "every 2 hours"}, {"instruction", "Turn each meal into a row."}}}});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(json::parse(*made)["id"], "food");
}

// One call per action group through the real tool server on loopback.
TEST(ScreenToolServer, ActionGroupsThroughTheFrontDoor) {
    install_tools();
    health::install_tools();
    mcp_http::Options options;
    options.port = 0;
    ASSERT_TRUE(mcp_http::start(options));
    const uint16_t port = mcp_http::port();
    int id = 0;
    auto rpc = [&](const json& args, std::string_view name = "screen") {
        const json body = {{"jsonrpc", "2.0"},
                           {"id", ++id},
                           {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", args}}}};
        auto reply = json::parse(brek::testing::http_post(port, "/mcp", body.dump()).body);
        return reply["result"];
    };
    auto text = [](const json& result) { return result["content"][0]["text"].get<std::string>(); };

    auto listed = json::parse(brek::testing::http_post(port, "/mcp", R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})").body);
    bool found = false;
    for (const auto& t : listed["result"]["tools"])
        if (t["name"] == "screen") {
            found = true;
            EXPECT_EQ(t["inputSchema"]["properties"]["action"]["enum"].size(), 19u);
            const std::string description = t["description"];
            EXPECT_TRUE(description.starts_with("User-made Apps"));
        }
    EXPECT_TRUE(found);

    // Folders and pages.
    const json made = json::parse(text(rpc({{"action", "create"}, {"title", "Notes"}, {"html", "<p/>"},
                                             {"init_sql", "CREATE TABLE n (id INTEGER PRIMARY KEY, body TEXT);"}})));
    EXPECT_EQ(made["id"], "notes");
    // Statements.
    EXPECT_EQ(json::parse(text(rpc({{"action", "sql"}, {"id", "notes"}, {"sql", "INSERT INTO n (body) VALUES (?)"},
                                    {"params", {"hi"}}})))["changes"], 1);
    // Migrations with the guard.
    const json asked = json::parse(text(rpc({{"action", "migrate"}, {"id", "notes"}, {"sql", "DROP TABLE n;"}})));
    EXPECT_EQ(asked["needs_user"], true);
    // Backups and removal.
    EXPECT_TRUE(json::parse(text(rpc({{"action", "backup"}, {"id", "notes"}})))["backup"].is_string());
    // The app log.
    EXPECT_EQ(json::parse(text(rpc({{"action", "log"}, {"id", "notes"}, {"text", "remember milk"}})))["log_id"], 1);
    EXPECT_EQ(json::parse(text(rpc({{"action", "pending"}, {"id", "notes"}})))["pending"].size(), 1u);
    // A refusal comes back as the tool's error.
    const json refused = rpc({{"action", "nope"}});
    EXPECT_EQ(refused["isError"], true);
    EXPECT_TRUE(text(refused).starts_with("screen: unknown action 'nope'"));
    EXPECT_TRUE(json::parse(text(rpc({{"action", "remove"}, {"id", "notes"}})))["moved_to"].is_string());

    // The Health tool under its prefixed name: words in, the row and the line to say back out.
    const json health = json::parse(text(rpc({{"text", "7h 30"}}, "brek_health")));
    EXPECT_EQ(health["saved"]["sleep_h"], 7.5);
    EXPECT_TRUE(health["say"].get<std::string>().starts_with("Saved: 7.5 h of sleep for "));
    EXPECT_EQ(json::parse(text(rpc({{"action", "list"}, {"days", 1}}, "health")))["days"][0]["sleep_h"], 7.5);
}

// Processing killed while its transaction is open leaves every named log row
// pending and none of its writes behind.
TEST(ScreenAppLog, KilledProcessingWritesAllOrNothing) {
    make_app();
    ok({{"action", "log"}, {"id", "food"}, {"text", "lunch"}});
    ok({{"action", "log"}, {"id", "food"}, {"text", "dinner"}});
    const std::string self = fs::read_symlink("/proc/self/exe");
    const pid_t child = fork();
    if (child == 0) {
        ::setenv("BREK_PROCESS_CHILD_ROOT", test_root().c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=ProcessChild.DISABLED_SlowProcessing",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool locked = false;
    for (int i = 0; i < 2400 && !locked; ++i) {
        usleep(25'000);
        auto conn = open(test_root() / "food/data.db");
        if (conn && conn->set_busy_timeout(0) && !conn->exec("BEGIN IMMEDIATE")) locked = true;
        else if (conn) (void)conn->exec("ROLLBACK");
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(locked) << "the child never began processing";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM meals"), 0);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _log WHERE done_at IS NULL"), 2);
    EXPECT_EQ(scalar("food", "SELECT count(*) FROM _changes"), 0);
}

TEST(ProcessChild, DISABLED_SlowProcessing) {
    const char* where = std::getenv("BREK_PROCESS_CHILD_ROOT");
    if (!where) GTEST_SKIP();
    (void)app_log::process_in(
        where, "food", {1, 2},
        {{"INSERT INTO meals (what, log_id) VALUES ('lunch', 1)", {}},
         {"INSERT INTO meals (what) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000000) "
          "SELECT 'n' || count(*) FROM c",
          {}}},
        "two meals", "agent");
}
