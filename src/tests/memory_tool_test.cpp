// The memory tool as agents call it: through the real tool server on
// loopback HTTP, from agents in real tmux panes whose sessions the server
// proves, with the central stream on and off. Reader classes, the write
// guard, keyed writes, links and splits, ranked search and the upkeep that
// labels rows and mirrors outside facts into memory.

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "mcp_http/mcp_http.h"
#include "memory_layers/mirror.h"
#include "memory_tool/memory_tool.h"
#include "project_memory/project_memory.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/http_probe.h"
#include "tests/support/embed_world.h"
#include "tests/support/fake_agents.h"
#include "tests/support/log_capture.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <thread>

namespace brek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One agent per session, each in its own pane, making its calls through the front door.
class MemoryToolServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", stream_on() ? "1" : "0", 1);
        ::setenv("BREK_MEMORY_LAYERS", "1", 1);
        central_stream::detail::reset_switch_cache();
        m_embed = std::make_unique<testing::EmbedWorld>();
        ASSERT_TRUE(m_embed->ready());
        memory_tool::install();
        memory_tool::detail::reset();
        mcp_http::Options options;
        options.port = 0;
        ASSERT_TRUE(mcp_http::start(options));
        m_port = mcp_http::port();

        m_manager_home = (*paths::app_support_dir() / "manager").string();
        for (const char* p : {"app", "web"}) fs::create_directories(m_world.root / p);
        // Registry ids and central-stream ids agree: app 1, web 2, Brek's home 3.
        m_mgr = agent("mgr", "app", (m_world.root / "app").string(), "manager");
        m_eng = agent("eng", "app", (m_world.root / "app").string(), "engineer");
        m_web = agent("web1", "web", (m_world.root / "web").string(), "engineer");
        m_brek = agent("brek", "manager", m_manager_home, "manager");
        if (stream_on())
            exec(fmt::format("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '{}', 'app'), "
                             "(2, 'local', '{}', 'web'), (3, 'local', '{}', 'manager');"
                             "INSERT INTO cs_agent_sessions (machine_id, project_id, tmux_name, role) VALUES "
                             "('local', 1, 'mgr', 'manager'), ('local', 1, 'eng', 'engineer'), "
                             "('local', 2, 'web1', 'engineer'), ('local', 3, 'brek', 'manager')",
                             (m_world.root / "app").string(), (m_world.root / "web").string(), m_manager_home));
    }
    void TearDown() override {
        for (const auto& [id, folder] : m_folders) std::ofstream(folder / "stop") << "";
        mcp_http::stop();
        m_embed.reset();
    }

    bool stream_on() const { return GetParam(); }
    std::string table() const { return stream_on() ? "cs_project_memory" : "project_memory"; }

    int64_t agent(const std::string& name, const std::string& project, const std::string& path, const char* role) {
        auto id = session_log::insert_tmux_session(name, "local", project, path);
        EXPECT_TRUE(id) << id.error().message;
        exec(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        const fs::path folder = m_world.root / "calls" / name;
        fs::create_directories(folder);
        auto started = tmux::run({"new-session", "-d", "-s", name, "-e", "BREK_SESSION_ID=" + std::to_string(*id),
                                  test::fake_agent("mcp_loop"), fmt::format("http://127.0.0.1:{}/mcp", m_port),
                                  folder.string()});
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        m_folders[*id] = folder;
        return *id;
    }

    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw && rw->conn().exec(sql)) << sql;
    }
    int64_t count(const std::string& where = "1") {
        auto rw = session_log::shared_rw();
        return rw->conn().query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table(), where))->value_or(-1);
    }
    std::string text_of(const std::string& sql) {
        auto rw = session_log::shared_rw();
        auto v = rw->conn().query_text(sql);
        return v && *v ? **v : "<none>";
    }

    static std::string answer_text(const json& reply) {
        const auto& result = reply["result"];
        if (!result.is_object()) return "NO RESULT " + reply.dump();
        const std::string text = result["content"][0]["text"];
        return result.value("isError", false) ? "ERR " + text : text;
    }

    // One tools/call of `memory` made by the agent of session `who` from its pane.
    std::string call(int64_t who, json args, const char* tool = "memory") {
        const int n = ++m_calls;
        const json body = {{"jsonrpc", "2.0"}, {"id", n}, {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
        const fs::path folder = m_folders.at(who);
        const auto name = fmt::format("{:05}", n);
        std::ofstream(folder / (name + ".tmp")) << body.dump();
        fs::rename(folder / (name + ".tmp"), folder / (name + ".req"));
        const fs::path out = folder / (name + ".out");
        for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        int status = 0;
        in >> status;
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (status != 200) return fmt::format("HTTP {} {}", status, rest);
        return answer_text(json::parse(rest));
    }
    // The same request from this test process: no pane proves who it is.
    std::string unproven_call(json args) {
        const json body = {{"jsonrpc", "2.0"}, {"id", ++m_calls}, {"method", "tools/call"},
                           {"params", {{"name", "brek_memory"}, {"arguments", std::move(args)}}}};
        return answer_text(json::parse(brek::testing::http_post(m_port, "/mcp", body.dump()).body));
    }

    void set_vector(int64_t id, const std::vector<float>& v) {
        const auto blob = vector_bytes::from_floats(v);
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().execute(fmt::format("UPDATE {} SET embedding = ?1, embed_v = 2 WHERE id = ?2", table()),
                                       sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                                       id));
    }

    test::TmuxWorld m_world;  // first: its HOME holds everything below
    std::unique_ptr<testing::EmbedWorld> m_embed;
    uint16_t m_port = 0;
    std::string m_manager_home;
    std::map<int64_t, fs::path> m_folders;
    int m_calls = 0;
    int64_t m_mgr = 0, m_eng = 0, m_web = 0, m_brek = 0;
};

INSTANTIATE_TEST_SUITE_P(CentralStream, MemoryToolServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StreamOn" : "StreamOff"; });

TEST_P(MemoryToolServer, RefusedCallsWriteNothing) {
    struct Case {
        int64_t who;
        json args;
        std::string answer;
    };
    const std::string unknown = "unknown action '{}' (add|search|list|forget|get|link|split)";
    const std::vector<Case> cases = {
        {m_eng, {{"action", "Add"}}, "ERR " + fmt::format(fmt::runtime(unknown), "Add")},
        {m_eng, {{"action", " add"}}, "ERR " + fmt::format(fmt::runtime(unknown), " add")},
        {m_eng, {{"action", 5}}, "(no memories yet in 'app')"},
        {m_eng, json::object(), "(no memories yet in 'app')"},
        {m_eng, {{"action", "add"}, {"title", "  "}, {"body", "b"}}, "ERR missing 'title' \u2014 a short handle for the fact"},
        {m_eng, {{"action", "add"}, {"title", "t"}}, "ERR missing 'body' \u2014 the fact itself"},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"layer", "User"}},
         "ERR unknown layer 'User' (user|project|decision|fact)"},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"key", "fact:x"}, {"valid_until", "2026-13-01"}},
         "ERR valid_until '2026-13-01' is not YYYY-MM-DD"},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"key", "fact:x"}, {"origin", "user"}},
         "ERR origin must be user_said, agent_result or manager_note, not 'user'"},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"anchors", json::array({"only one"})}},
         "ERR Not recorded: give 2-4 anchors, each a non-empty sentence (got 1 usable of 1)."},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"anchors", json::array({"a", "b", "c", "d", "e"})}},
         "ERR Not recorded: give 2-4 anchors, each a non-empty sentence (got 5 usable of 5)."},
        {m_eng, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"anchors", "a sentence"}},
         "ERR anchors must be a list of 2-4 short sentences"},
        {m_mgr, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"project", "app"}},
         "ERR 'add' writes to your own project only \u2014 `project` ('app') is for reading. To add to another project, "
         "ask an agent working there (converse)."},
        {m_mgr, {{"action", "add"}, {"category", "decision"}, {"title", "Database engine"}, {"body", "Postgres"}},
         "ERR Not recorded: a decision needs a slot key, so a later decision on the same topic replaces it. Add "
         "key:\"decision:database-engine\" (or your own)."},
        {m_mgr, {{"action", "add"}, {"title", "t"}, {"body", "b"}, {"layer", "decision"}},
         "ERR Not recorded: a decision fact needs a slot key (one fact per key, the newest replaces the last). Add "
         "key:\"decision:fact\"."},
        {m_eng, {{"action", "add"}, {"title", "Reports"}, {"body", "short"}, {"key", "pref:reports"}},
         "ERR the user layer belongs to Brek's project: send the fact to Brek (converse) and it records it"},
        {m_mgr, {{"action", "add"}, {"title", "Zone"}, {"body", "UTC"}, {"key", "system:tz"}, {"layer", "fact"}},
         "ERR a system: fact holds for every project, so only Brek records it: send the fact to Brek (converse)"},
        {m_eng, {{"action", "add"}, {"title", "Vault"}, {"body", "x"}, {"key", "fact:vault"}, {"kind", "secret"}},
         "Not recorded: secrets are never stored in memory. Use `secret` (the keychain)."},
        {m_mgr, {{"action", "link"}, {"older", "12"}, {"newer", 3}}, "ERR missing 'older' (row id)"},
        {m_mgr, {{"action", "link"}, {"older", 12}, {"newer", 3.5}}, "ERR missing 'newer' (row id)"},
        {m_eng, {{"action", "link"}, {"older", 1}, {"newer", 2}},
         "ERR only a Manager or Brek decides memory links; send the proposal to your Manager"},
        {m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 2}}, "ERR no memory #1"},
        {m_mgr, {{"action", "split"}, {"id", 99}}, "ERR no memory #99"},
        {m_eng, {{"action", "forget"}}, "ERR missing 'title' \u2014 the exact title of the memory to forget"},
        {m_eng, {{"action", "search"}, {"query", "  "}}, "ERR missing 'query'"},
        {m_eng, {{"action", "backfill_tags"}, {"dry_run", false}},
         "ERR backfill_tags with dry_run:false is for a Manager (it writes tags on every project's rows). Run the dry "
         "run, or ask your Manager."},
        {m_eng, {{"action", "get"}, {"id", 42}}, "ERR no memory #42"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.who, c.args), c.answer) << c.args.dump();
    EXPECT_EQ(count(), 0);

    // A text of several facts under a decision layer is refused with the parts to write instead.
    const auto several = call(m_mgr, {{"action", "add"}, {"layer", "decision"}, {"key", "decision:stack"},
                                      {"title", "Stack: db, deploys, logs"},
                                      {"body", "1) we keep Postgres for the main store 2) deploys go out on Fridays only"}});
    EXPECT_TRUE(several.starts_with("ERR Not recorded: this holds 2 facts in one row; recall works on one fact per row. "
                                    "Add each as its own row with a key, e.g.:\n- key:\"fact:"))
        << several;
    EXPECT_EQ(count(), 0);

    // A caller that no pane proves gets no project, whatever the arguments claim.
    const auto claimed = unproven_call({{"action", "add"}, {"title", "t"}, {"body", "b"}, {"from_session", "mgr"},
                                        {"from_session_id", m_mgr}});
    EXPECT_FALSE(claimed.starts_with("Recorded")) << claimed;
    EXPECT_EQ(count(), 0);
    // A dry run is any dry_run but the JSON false.
    EXPECT_TRUE(call(m_eng, {{"action", "backfill_tags"}, {"dry_run", "false"}}).starts_with("Dry run, nothing written: "));
}

TEST_P(MemoryToolServer, KeyedWritesReplaceAndStayAsHistory) {
    EXPECT_EQ(call(m_mgr, {{"action", "add"}, {"key", "decision:db"}, {"title", "Database"}, {"body", "We use Postgres"}}),
              "Recorded memory #1 [fact] {decision:db} in 'app': Database");
    EXPECT_EQ(call(m_mgr, {{"action", "add"}, {"key", "decision:db"}, {"title", "Database"}, {"body", "We use SQLite"},
                           {"layer", "fact"}}),
              "Recorded memory #2 [fact] {decision:db} in 'app': Database. It replaces #1, which stays as history.");
    EXPECT_EQ(call(m_eng, {{"action", "add"}, {"key", "decision:db"}, {"title", "DB guess"}, {"body", "Maybe MySQL"},
                           {"layer", "fact"}, {"candidate", true}}),
              "Not recorded: {decision:db} already holds confirmed fact #2, and a candidate never replaces it. Ask the "
              "user which is right, then add it without `candidate`.");
    // The string "true" is no candidate flag; a blank key and layer take the plain road.
    EXPECT_EQ(call(m_eng, {{"action", "add"}, {"key", "fact:ci"}, {"title", "CI"}, {"body", "green on main"},
                           {"candidate", "true"}, {"origin", "  "}}),
              "Recorded memory #3 [fact] {fact:ci} in 'app': CI");
    EXPECT_EQ(text_of(fmt::format("SELECT status || ' ' || origin || ' ' || written_by FROM {} WHERE id = 3", table())),
              fmt::format("confirmed agent_result {}", m_eng));
    EXPECT_EQ(call(m_eng, {{"action", "add"}, {"key", "  "}, {"layer", ""}, {"title", "Build"}, {"body", "green"},
                           {"anchors", json::array({"is the build green?", "can I merge now"})}}),
              "Recorded project memory #4 [memory] in 'app': Build With 2 anchor(s): recall hints it when a message "
              "matches one.");

    const auto live = call(m_eng, {{"action", "list"}});
    EXPECT_EQ(live, "[memory] #4 Build \u2014 green\n[memory] #3 {fact:ci} CI \u2014 green on main\n"
                    "[memory] #2 {decision:db} Database \u2014 We use SQLite\n")
        << live;
    const auto all = call(m_eng, {{"action", "list"}, {"live", false}, {"key", "decision:*"}});
    EXPECT_NE(all.find("#1 {decision:db} Database (until "), std::string::npos) << all;
    EXPECT_NE(all.find("We use Postgres (replaced by #2)"), std::string::npos) << all;
    EXPECT_EQ(call(m_web, {{"action", "list"}, {"project", "app"}, {"key", "decision:db"}}),
              "[memory] #2 {decision:db} Database \u2014 We use SQLite\n");
    EXPECT_EQ(call(m_web, {{"action", "list"}}, "brek_memory"), "(no memories yet in 'web')");

    EXPECT_TRUE(call(m_web, {{"action", "get"}, {"id", "memory #2"}})
                    .starts_with("memory #2 [memory] in 'app' (created 1 min ago, updated 1 min ago)\nDatabase\n\nWe use "
                                 "SQLite"));
    EXPECT_EQ(call(m_mgr, {{"action", "forget"}, {"title", "Build"}, {"category", "memory"}}),
              "Forgot [memory] Build in 'app'");
    EXPECT_EQ(call(m_mgr, {{"action", "forget"}, {"title", "Build"}}),
              "No memory [memory] 'Build' in 'app'; nothing removed");
    EXPECT_EQ(count(), 3);
}

TEST_P(MemoryToolServer, ReaderClassesDecideWhatEachCallerSees) {
    testing::LogCapture logs;
    // Brek records the user's facts in its own project.
    for (const auto& [key, title, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"pref:reports", "Reports", "Short reports only"},
             {"travel:next", "Trip", "Away in Lisbon"},
             {"health:bp", "Blood pressure", "Checked monthly"},
             {"system:tz", "Time zone", "Europe/Lisbon"}}) {
        json args = {{"action", "add"}, {"key", key}, {"title", title}, {"body", body}};
        if (key == "system:tz") args["layer"] = "fact";
        const auto answer = call(m_brek, args);
        EXPECT_TRUE(answer.starts_with("Recorded memory #")) << answer;
    }
    EXPECT_EQ(call(m_brek, {{"action", "add"}, {"key", "system:vault"}, {"layer", "fact"}, {"kind", "health"},
                            {"title", "x"}, {"body", "y"}}),
              "ERR a system: fact is read by every agent, so it cannot be health");
    EXPECT_EQ(call(m_brek, {{"action", "add"}, {"key", "system:me"}, {"layer", "user"}, {"title", "x"}, {"body", "y"}}),
              "ERR a system: fact is read by every agent, so it cannot be in the user layer: use layer fact or decision");

    // The engineer sees the user's work slice only; the Manager also when the user is away, but not where.
    EXPECT_EQ(call(m_eng, {{"action", "list"}, {"project", "manager"}}),
              "[memory] #4 {system:tz} Time zone \u2014 Europe/Lisbon\n"
              "[memory] #1 {pref:reports} Reports \u2014 Short reports only\n");
    const auto managed = call(m_mgr, {{"action", "list"}, {"project", "manager"}});
    EXPECT_NE(managed.find("[user/travel] #2 {travel:next} unavailable "), std::string::npos) << managed;
    EXPECT_NE(managed.find(" (details: ask Brek)\n"), std::string::npos) << managed;
    EXPECT_EQ(managed.find("Away in Lisbon"), std::string::npos);
    EXPECT_EQ(managed.find("Blood"), std::string::npos);
    // Every agent reads the system: facts from its own project.
    EXPECT_EQ(call(m_web, {{"action", "list"}, {"key", "system:*"}}), "[memory] #4 {system:tz} Time zone \u2014 Europe/Lisbon\n");

    EXPECT_EQ(call(m_mgr, {{"action", "get"}, {"id", 3}}),
              "ERR memory #3 is not readable from this session (health class, user layer)");
    EXPECT_TRUE(call(m_mgr, {{"action", "get"}, {"id", 2}}).starts_with("[user/travel] #2 {travel:next} unavailable "));
    // Brek reads the health fact in full, and the read is logged with who asked; it never lists it.
    EXPECT_TRUE(call(m_brek, {{"action", "get"}, {"id", 3}}).ends_with("Blood pressure\n\nChecked monthly"));
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("memory_layers: sensitive read #3 (health) by session {} as TopManager", m_brek)),
              lines.end());
    EXPECT_EQ(call(m_brek, {{"action", "list"}}).find("Blood"), std::string::npos);
}

TEST_P(MemoryToolServer, LinksAndSplitsAreAManagersCall) {
    for (const auto& [who, title] : std::vector<std::pair<int64_t, std::string>>{{m_mgr, "Old"}, {m_mgr, "New"},
                                                                                {m_web, "Theirs"}})
        ASSERT_TRUE(call(who, {{"action", "add"}, {"title", title}, {"body", "text of " + title}}).starts_with("Recorded"));
    EXPECT_EQ(call(m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 3}}),
              "ERR memory #3 belongs to another project; its Manager decides its links");
    EXPECT_EQ(call(m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 2}, {"link_kind", "answered_by"}, {"reject", true}}),
              "Rejected: #2 does not answered_by #1. It will not be proposed again.");
    EXPECT_EQ(call(m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 2}, {"link_kind", "replaces_part"}, {"part", " English "},
                           {"of_parts", 2}}),
              "Linked: part 'English' of #1 is replaced by #2 (1 of 2 parts); #1 stays live, ranked lower.");
    EXPECT_EQ(call(m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 2}}),
              "Linked: #1 is replaced by #2 and leaves search (kept as history).");
    EXPECT_EQ(call(m_brek, {{"action", "link"}, {"older", 3}, {"newer", 2}, {"link_kind", "answered_by"}}),
              "Linked: #3 is answered by #2; both stay in force.");
    EXPECT_EQ(call(m_eng, {{"action", "list"}}), "[memory] #2 New \u2014 text of New\n");

    ASSERT_EQ(call(m_mgr, {{"action", "add"}, {"category", "decision"}, {"key", "decision:week"}, {"title", "Week"},
                           {"body", "We use Postgres for the store. We deploy on Fridays only from now on."}}),
              "Recorded memory #4 [decision] {decision:week} in 'app': Week");
    const std::string proposal =
        "Proposed split of #4 into 2 rows (nothing written; pass confirm:true to apply, or parts:[{key,title,body}] to "
        "edit):\n- key:\"decision:use-postgres\" \u2014 We use Postgres for the store. (split from \"Week\")\n"
        "- key:\"decision:deploy-fridays\" \u2014 We deploy on Fridays only from now on. (split from \"Week\")\n";
    EXPECT_EQ(call(m_eng, {{"action", "split"}, {"id", 4}}), proposal);
    EXPECT_EQ(call(m_eng, {{"action", "split"}, {"id", 4}, {"confirm", true}}), "ERR only a Manager or Brek confirms a split");
    EXPECT_EQ(call(m_web, {{"action", "split"}, {"id", 4}}), "ERR memory #4 belongs to another project; its Manager splits it");
    EXPECT_EQ(call(m_mgr, {{"action", "split"}, {"id", 4}, {"confirm", true}, {"parts", json::array({{{"key", "x:1"}}})}}),
              "ERR a split needs at least two parts");
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(call(m_mgr, {{"action", "split"}, {"id", 4}, {"confirm", true}}),
              "Split #4 into #5, #6; #4 is closed (kept as history). New rows get vectors on the next read.");
    EXPECT_EQ(count("embedding IS NULL"), 2);
    memory_tool::detail::reset();  // past the five minutes between upkeep runs of a project
    call(m_eng, {{"action", "list"}});
    EXPECT_EQ(count("embedding IS NULL OR embed_v != 2"), 0);
    EXPECT_EQ(call(m_mgr, {{"action", "list"}, {"category", "decision"}}),
              "[decision] #5 {decision:use-postgres} We use Postgres for the store. \u2014 We use Postgres for the store. "
              "(split from \"Week\")\n"
              "[decision] #6 {decision:deploy-fridays} We deploy on Fridays only from now on. \u2014 We deploy on Fridays "
              "only from now on. (split from \"Week\")\n");
}

TEST_P(MemoryToolServer, SearchRanksWhatTheCallerMaySee) {
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(call(m_mgr, {{"action", "add"}, {"title", fmt::format("Fact {}", i)}, {"body", "deploys and logs"}})
                        .starts_with("Recorded"));
    ASSERT_TRUE(call(m_mgr, {{"action", "add"}, {"key", "fact:deploy"}, {"title", "Deploy day"}, {"body", "Fridays"}})
                    .starts_with("Recorded memory #25"));
    ASSERT_TRUE(call(m_mgr, {{"action", "add"}, {"key", "fact:deploy"}, {"title", "Deploy day"}, {"body", "Tuesdays"}})
                    .starts_with("Recorded memory #26"));
    const std::string query = "which day do we deploy";
    auto q = embed::embed_query(query);
    ASSERT_TRUE(q);
    set_vector(25, *q);  // the replaced fact matches best
    std::vector<float> half(q->begin(), q->end());
    for (auto& x : half) x *= 0.5f;
    set_vector(26, half);

    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    const auto found = call(m_eng, {{"action", "search"}, {"query", query}, {"top_k", 1}});
    EXPECT_EQ(found, "[memory] #26 {fact:deploy} Deploy day \u2014 Tuesdays (0.50)\n");
    const auto history = call(m_eng, {{"action", "search"}, {"query", query}, {"top_k", 2}, {"live", false}});
    EXPECT_TRUE(history.starts_with("[memory] #25 {fact:deploy} Deploy day (until ")) << history;
    EXPECT_NE(history.find("Fridays (replaced by #26) (1.00)\n[memory] #26"), std::string::npos) << history;
    for (const auto& [k, n] : std::vector<std::pair<json, long>>{{0, 1}, {3.5, 5}, {"5", 5}, {100, 20}, {-4, 1}, {7, 7}})
        EXPECT_EQ(lines(call(m_eng, {{"action", "search"}, {"query", query}, {"top_k", k}})), n) << k;
    EXPECT_EQ(call(m_eng, {{"action", "search"}, {"query", query}, {"tag", "build-99"}}), "(no memories yet in 'app')");
    // Another project's normal facts are readable through the tool.
    EXPECT_EQ(call(m_web, {{"action", "search"}, {"query", query}, {"top_k", 1}, {"project", "app"}}), found);

    if (!stream_on()) return;  // the journal is a table of the central stream
    exec(fmt::format("INSERT INTO cs_journal (project_id, headline, tag, created_at) VALUES (1, 'Voice floor', "
                     "'shipped', {})",
                     memory_tool::now_seconds() - 3600));
    const auto shipped = call(m_eng, {{"action", "search"}, {"query", "what shipped this week"}, {"top_k", 1}});
    EXPECT_TRUE(shipped.starts_with("[shipped view] 1 shipped beats in 1 projects in the last 7 days (journal "
                                    "action:\"list\" tag:\"shipped\"):\n- "))
        << shipped;
    EXPECT_NE(shipped.find("): Voice floor (journal #1)\n[memory] #"), std::string::npos) << shipped;
}

TEST_P(MemoryToolServer, OlderRowsAreLabelledAndOperatorMemoryComesInOnce) {
    const double now = memory_tool::now_seconds();
    exec(fmt::format("INSERT INTO {0} (project_id, category, title, body, created_at, updated_at) VALUES "
                     "(1, 'progress', 'Voice', 'half done', {1}, {1}), (3, 'memory', 'Trip', 'I fly to Lisbon on a "
                     "trip', {1}, {1})",
                     table(), now));
    exec(fmt::format("UPDATE {} SET layer = NULL", table()));
    exec(fmt::format("INSERT INTO operator_memory (key, category, value, created_at) VALUES ('style', 'preference', "
                     "'Short replies', {0}), ('wifi', 'brain', 'the password is x', {0})",
                     now));
    const auto listed = call(m_mgr, {{"action", "list"}});
    EXPECT_EQ(listed, fmt::format("[progress] #1 Voice \u2014 half done (until {})\n",
                                  memory_layers::civil_date(now + 14 * 86400)));
    EXPECT_EQ(text_of(fmt::format("SELECT layer || '/' || kind || '/' || sensitivity FROM {} WHERE id = 2", table())),
              "user/travel/personal");
    EXPECT_EQ(text_of(fmt::format("SELECT title || '/' || layer || '/' || status FROM {} WHERE source_ref = "
                                  "'ltm:preference/style'",
                                  table())),
              "ltm: style/user/candidate");
    EXPECT_EQ(count("source_ref LIKE 'ltm:%'"), 1);
    exec("DELETE FROM " + table() + " WHERE source_ref LIKE 'ltm:%'");
    call(m_mgr, {{"action", "list"}});
    EXPECT_EQ(count("source_ref LIKE 'ltm:%'"), 0);  // once per process
}

TEST_P(MemoryToolServer, WithLayersOffMemoryIsAPlainList) {
    ::setenv("BREK_MEMORY_LAYERS", "0", 1);
    EXPECT_EQ(call(m_eng, {{"action", "add"}, {"title", "Build"}, {"body", "green"}, {"key", "fact:x"}}),
              "ERR `key` and `layer` need memory layers, which are off in this build (switch BREK_MEMORY_LAYERS). Add it "
              "without them.");
    EXPECT_EQ(call(m_mgr, {{"action", "link"}, {"older", 1}, {"newer", 2}}),
              "ERR memory links need memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    EXPECT_EQ(call(m_mgr, {{"action", "split"}, {"id", 1}}),
              "ERR memory split needs memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    EXPECT_EQ(call(m_mgr, {{"action", "add"}, {"category", "decision"}, {"title", "DB"}, {"body", "Postgres"}}),
              "Recorded project memory #1 [decision] in 'app': DB");
    EXPECT_EQ(call(m_eng, {{"action", "add"}, {"title", "Build"}, {"body", "green"}}),
              "Recorded project memory #2 [memory] in 'app': Build");
    EXPECT_EQ(call(m_eng, {{"action", "list"}, {"live", false}, {"key", "x"}}),
              "[decision] #1 DB \u2014 Postgres\n[memory] #2 Build \u2014 green\n");
    auto q = embed::embed_text("Build");
    ASSERT_TRUE(q);
    set_vector(2, *q);
    const auto found = call(m_eng, {{"action", "search"}, {"query", "Build"}, {"top_k", 1}});
    EXPECT_EQ(found, "[memory] #2 Build \u2014 green (1.00)\n");
}

// Mirrors run with the central stream on.
class MemoryToolMirrors : public MemoryToolServer {};
INSTANTIATE_TEST_SUITE_P(CentralStream, MemoryToolMirrors, ::testing::Values(true),
                         [](const auto&) { return "StreamOn"; });

TEST_P(MemoryToolMirrors, OutsideFactsBecomeRowsAndEndWhenTheyGo) {
    ::setenv("BREK_MEMORY_MIRROR_CLAUDEMD", "1", 1);
    const fs::path app = m_world.root / "app";
    const fs::path memory_dir = memory_layers::claude_memory_dir(paths::home(), app.string());
    fs::create_directories(memory_dir);
    std::ofstream(memory_dir / "no-force-push.md")
        << "---\ntype: feedback\ndescription: Never force push to main\n---\nAsk the Manager first.\n";
    std::ofstream(memory_dir / "MEMORY.md") << "- [no force push](no-force-push.md)\n";
    std::ofstream(app / "CLAUDE.md") << "- Run the whole test suite before every commit\n"
                                        "- The API key for staging is sk-12345 in the env file\n"
                                        "- Keep commit subjects under seventy characters\n";
    // Brek's own agent memory belongs to the user's project, which a read of any project mirrors first.
    const fs::path brek_memory = memory_layers::claude_memory_dir(paths::home(), m_manager_home);
    fs::create_directories(brek_memory);
    std::ofstream(brek_memory / "reports.md") << "---\ntype: user\n---\nI prefer short reports without tables\n";
    exec("INSERT INTO cs_house_rules (rule_text, enabled, project_id) VALUES ('Answer in English in this project', 1, 1), "
         "('An old rule that is switched off', 0, 1)");
    // Handover notes are mirrored only when switched on: the file whose lower-cased name sorts last of those
    // named handover*.md; its stem is cut at the last ".md" as written.
    ::setenv("BREK_MEMORY_MIRROR_HANDOVERS", "1", 1);
    std::ofstream(app / "Handover-2026.MD") << "- The voice floor still drops the first word sometimes\n";
    std::ofstream(app / "notes-handover.md") << "- Never mirrored, whatever this bullet says about it\n";

    const auto listed = call(m_mgr, {{"action", "list"}});
    std::set<std::string> lines;
    for (size_t at = 0, next; at + 1 < listed.size(); at = next + 1) {
        next = listed.find("\n[memory]", at);
        if (next == std::string::npos) next = listed.size() - 1;
        lines.insert(listed.substr(at, next - at));
    }
    EXPECT_EQ(lines, (std::set<std::string>{
                         "[memory] #2 [auto-memory] no force push \u2014 Never force push to main\n\nAsk the Manager first.",
                         "[memory] #3 [rule #1] Answer in English in this project \u2014 Answer in English in this project",
                         "[memory] #5 [CLAUDE.md project] Run the whole test suite before every commit \u2014 Run the whole "
                         "test suite before every commit",
                         "[memory] #4 [] The voice floor still drops the first word sometimes \u2014 The voice floor still "
                         "drops the first word sometimes",
                         "[memory] #6 [CLAUDE.md project] Keep commit subjects under seventy characters \u2014 Keep commit "
                         "subjects under seventy characters"}))
        << listed;
    EXPECT_EQ(text_of("SELECT group_concat(source_ref, ' ') FROM (SELECT source_ref FROM cs_project_memory ORDER BY id)"),
              "automem:reports automem:no-force-push rule:1 handover:#0 claudemd:project#0 claudemd:project#2");
    EXPECT_EQ(text_of("SELECT project_id || '|' || layer || '|' || kind || '|' || status FROM cs_project_memory WHERE "
                      "source_ref = 'automem:reports'"),
              "3|user|pref|confirmed");
    EXPECT_EQ(text_of("SELECT title || '|' || status FROM cs_project_memory WHERE source_ref = 'handover:#0'"),
              "[] The voice floor still drops the first word sometimes|candidate");
    EXPECT_EQ(count("embedding IS NULL OR embed_v != 2"), 0);  // the mirror job embeds what it wrote

    // Within five minutes a project is not mirrored again; after that the gone file's row ends.
    fs::remove(memory_dir / "no-force-push.md");
    ::unsetenv("BREK_MEMORY_MIRROR_CLAUDEMD");
    ::unsetenv("BREK_MEMORY_MIRROR_HANDOVERS");
    EXPECT_EQ(call(m_mgr, {{"action", "list"}}), listed);
    memory_tool::detail::reset();
    call(m_mgr, {{"action", "list"}});  // this read's own view began before its mirror pass ended the rows
    EXPECT_EQ(call(m_mgr, {{"action", "list"}}),
              "[memory] #3 [rule #1] Answer in English in this project \u2014 Answer in English in this project\n");
    EXPECT_EQ(count("valid_until IS NOT NULL"), 4);
}

}  // namespace
}  // namespace brek
