// The house rule tool as agents call it through the tool server, from the
// panes of real tmux sessions so that the front door proves who calls: who
// may write which scope, the scope a rule gets, the answers' wording, the two
// stores, search and the mirror file.

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "house_rules/house_rules.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/recall_notes.h"
#include "session_log/db.h"
#include "session_log/house_rules.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "tests/support/standin_engine.h"
#include "tests/support/tmux_world.h"
#include "tests/support/tool_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace brek {
namespace {

using json = nlohmann::json;
using testing::PaneCaller;
using testing::ToolAnswer;
using testing::ToolServer;

constexpr const char* kAddTail =
    "\n  New sessions see it in their brief; running sessions get it on their next turn. Tell the user the scope you "
    "picked; to change it: house_rule update id={} scope=system|project|agent|machine.";

class HouseRuleTool : public ::testing::Test {
protected:
    void SetUp() override {
        central(true);
        const std::string top_home = (paths::home() / "data" / "BrekTerminal" / "manager").string();
        top_id = session("brek", "manager", top_home, "manager");
        mgr_id = session("mgr", "app", "/p/app", "manager");
        eng_id = session("eng", "app", "/p/app", "engineer");
        web_id = session("web1", "web", "/p/web", "engineer");
        exec(fmt::format("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/p/app', 'app'), "
                         "(2, 'local', '/p/web', 'web'), (3, 'local', '{}', 'manager');"
                         "INSERT INTO cs_agent_sessions (machine_id, project_id, tmux_name, role) VALUES "
                         "('local', 1, 'mgr', 'manager'), ('local', 1, 'eng', 'engineer'), "
                         "('local', 2, 'web1', 'engineer'), ('local', 3, 'brek', 'manager')",
                         top_home));
        top.emplace(world.root / "out", "brek", top_id);
        eng.emplace(world.root / "out", "eng", eng_id);
    }
    void TearDown() override {
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
    }
    static void central(bool on) {
        ::setenv("BREK_CENTRAL_STREAM", on ? "1" : "0", 1);
        central_stream::detail::reset_switch_cache();
    }
    int64_t session(const char* name, const char* project, const std::string& path, const char* role) {
        auto id = session_log::insert_tmux_session(name, "local", std::string(project), path);
        EXPECT_TRUE(id) << id.error().message;
        exec(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        return *id;
    }
    static void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    ToolAnswer as(PaneCaller& who, const json& args) { return who.call(server.port(), "house_rule", args); }
    std::string ok(PaneCaller& who, const json& args) {
        const auto answer = as(who, args);
        EXPECT_FALSE(answer.error) << args.dump() << ": " << answer.text;
        return answer.text;
    }
    static int64_t id_in(const std::string& answer) {
        int64_t id = 0;
        EXPECT_EQ(std::sscanf(answer.c_str(), "Added rule #%ld", &id), 1) << answer;
        return id;
    }
    static std::vector<central_stream::CsHouseRule> rules() { return central_stream::cs_list_house_rules(false).value(); }
    static std::string mirror() {
        std::ifstream in(*house_rules::mirror_path());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    test::TmuxWorld world;  // first: the HOME every other part lives in
    ToolServer server;
    int64_t top_id = 0, mgr_id = 0, eng_id = 0, web_id = 0;
    std::optional<PaneCaller> top, eng;
};

TEST_F(HouseRuleTool, TheTopManagerWritesEveryScopeAndTheAnswerNamesIt) {
    // Only text: a system rule for everyone.
    const std::string system = ok(*top, {{"action", "add"}, {"text", "  Answer in English.  "}});
    const int64_t first = id_in(system);
    EXPECT_EQ(system, fmt::format("Added rule #{}, scope: system (every agent, every project).\n  Answer in English.", first) +
                          fmt::format(fmt::runtime(kAddTail), first));
    EXPECT_NE(mirror().find("Answer in English."), std::string::npos);

    // A machine named by this Mac's fleet name, in other letters, is this Mac; the scope word's case is free.
    ASSERT_TRUE(paths::create_folders(paths::home() / ".brek/fleet/state/fleet"));
    ASSERT_TRUE(paths::write_atomic(paths::home() / ".brek/fleet/state/fleet/self.json", R"({"name": "Studio"})"));
    const std::string machine =
        ok(*top, {{"action", "add"}, {"text", "Keep builds small."}, {"scope", "Machine"}, {"machine", " STUDIO "},
                  {"triggers", "build, , disk"}, {"examples", json::array({"I'll build everything", 3, " "})}});
    EXPECT_NE(machine.find("scope: machine local (every agent on that Mac)."), std::string::npos) << machine;
    EXPECT_TRUE(machine.ends_with("\n  Also resurfaces on turns containing: build, disk. 1 example(s) captured as "
                                  "guardrail anchors."))
        << machine;
    const std::string other_mac = ok(*top, {{"action", "add"}, {"text", "Quiet fans."}, {"machine", "Air"}});
    EXPECT_NE(other_mac.find("scope: machine air (every agent on that Mac)."), std::string::npos) << other_mac;

    // Another project's rule, triggers without examples, and examples without triggers.
    const std::string web = ok(*top, {{"action", "add"}, {"text", "Use pnpm."}, {"project", "web"}, {"triggers", json::array({"npm"})}});
    EXPECT_NE(web.find("scope: project web (every agent in that project)."), std::string::npos) << web;
    EXPECT_TRUE(web.ends_with("\n  Also resurfaces on turns containing: npm. No examples given, so live-output "
                              "guardrail matching uses weaker text+trigger anchors."))
        << web;
    const std::string quiet = ok(*top, {{"action", "add"}, {"text", "No emoji."}, {"examples", "one\ntwo"}});
    EXPECT_TRUE(quiet.ends_with(fmt::format(fmt::runtime(kAddTail), id_in(quiet)))) << quiet;

    // An agent rule for another session, then changed to a project rule.
    const std::string agent = ok(*top, {{"action", "add"}, {"text", "Be brief."}, {"agent", web_id}});
    const int64_t agent_rule = id_in(agent);
    EXPECT_NE(agent.find(fmt::format("scope: agent {} (that one session).", web_id)), std::string::npos) << agent;
    EXPECT_EQ(ok(*top, {{"action", "update"}, {"id", agent_rule}, {"scope", "project"}, {"project", "app"},
                        {"text", " Be briefer. "}}),
              fmt::format("Updated rule #{}, text: Be briefer., scope: project app (every agent in that project). "
                          "Sessions in its scope get the new version on their next turn.",
                          agent_rule));

    const auto stored = rules();
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0].scope, "project");
    EXPECT_EQ(stored[0].project_id, 1);
    EXPECT_EQ(stored[2].triggers, "npm");
    EXPECT_EQ(stored[4].triggers, "build, disk");
    EXPECT_EQ(stored[4].examples, "I'll build everything");
    EXPECT_EQ(stored[4].scope_target, "local");

    // The list, newest first, with disabled rules marked.
    exec(fmt::format("UPDATE cs_house_rules SET enabled = 0 WHERE id = {}", first));
    const std::string listed = ok(*top, {{"action", "list"}});
    EXPECT_NE(listed.find(fmt::format("#{} [disabled] (system) Answer in English.\n", first)), std::string::npos) << listed;
    EXPECT_NE(listed.find(fmt::format("#{} (project web) [also on: npm] Use pnpm.\n", stored[2].id)), std::string::npos)
        << listed;
    EXPECT_NE(listed.find(fmt::format("#{} (system) (2 examples) No emoji.\n", stored[1].id)), std::string::npos) << listed;
    EXPECT_LT(listed.find("Be briefer."), listed.find("Answer in English."));

    EXPECT_EQ(ok(*top, {{"action", "remove"}, {"id", stored[2].id}}), fmt::format("Removed house rule #{}.", stored[2].id));
    EXPECT_EQ(mirror().find("Use pnpm."), std::string::npos);
    EXPECT_EQ(ok(*top, {{"action", "remove"}, {"id", 999}}), "No house rule #999.");
    EXPECT_EQ(ok(*top, {{"action", "update"}, {"id", 999}, {"text", "x"}}), "No house rule #999.");
}

TEST_F(HouseRuleTool, EveryoneElseWritesOnlyTheirOwnProjectOrSession) {
    const std::string system_rule = ok(*top, {{"action", "add"}, {"text", "Answer in English."}});
    const int64_t system_id = id_in(system_rule);
    const std::string web_rule = ok(*top, {{"action", "add"}, {"text", "Use pnpm."}, {"project", "web"}});
    const int64_t web_id_rule = id_in(web_rule);
    PaneCaller mgr(world.root / "out", "mgr", mgr_id);

    // Without a scope an engineer's rule stays in its own project; with scope agent and no agent, its own session.
    const std::string own = ok(*eng, {{"action", "add"}, {"text", "Run the tests first."}});
    const int64_t own_id = id_in(own);
    EXPECT_NE(own.find("scope: project app (every agent in that project)."), std::string::npos) << own;
    const std::string self = ok(*eng, {{"action", "add"}, {"text", "Use tabs."}, {"scope", "agent"}});
    EXPECT_NE(self.find(fmt::format("scope: agent {} (that one session).", eng_id)), std::string::npos) << self;
    EXPECT_NE(ok(mgr, {{"action", "add"}, {"text", "Ask before deploys."}, {"project", "app"}}).find("scope: project app"),
              std::string::npos);
    const size_t written = rules().size();

    struct Case {
        PaneCaller* who;
        json args;
        std::string refusal_starts;
    };
    const std::string wider = "Not changed: {} rules are added, changed and removed only by the top Manager.";
    const std::vector<Case> cases = {
        {&*eng, {{"action", "add"}, {"text", "x"}, {"scope", "system"}}, fmt::format(fmt::runtime(wider), "system")},
        {&mgr, {{"action", "add"}, {"text", "x"}, {"scope", "global"}}, fmt::format(fmt::runtime(wider), "system")},
        {&*eng, {{"action", "add"}, {"text", "x"}, {"scope", "machine"}}, fmt::format(fmt::runtime(wider), "machine")},
        {&mgr, {{"action", "add"}, {"text", "x"}, {"project", "web"}}, fmt::format(fmt::runtime(wider), "another project's")},
        {&*eng, {{"action", "add"}, {"text", "x"}, {"agent", web_id}}, fmt::format(fmt::runtime(wider), "another session's")},
        {&*eng, {{"action", "update"}, {"id", system_id}, {"text", "Answer in French."}},
         fmt::format(fmt::runtime(wider), "system")},
        {&mgr, {{"action", "remove"}, {"id", web_id_rule}}, fmt::format(fmt::runtime(wider), "another project's")},
        // Its own rule may not be widened either.
        {&*eng, {{"action", "update"}, {"id", own_id}, {"scope", "system"}}, fmt::format(fmt::runtime(wider), "system")},
    };
    for (const auto& c : cases) {
        const auto answer = as(*c.who, c.args);
        EXPECT_TRUE(answer.error) << c.args.dump();
        EXPECT_TRUE(answer.text.starts_with(c.refusal_starts)) << c.args.dump() << ": " << answer.text;
    }
    const auto after = rules();
    EXPECT_EQ(after.size(), written);
    for (const auto& r : after) {
        if (r.id == system_id) {
            EXPECT_EQ(r.rule_text, "Answer in English.");
        }
        if (r.id == own_id) {
            EXPECT_EQ(r.scope, "project");
        }
    }

    // Their own rules they change and remove; the Manager of the project may change the engineer's project rule.
    EXPECT_TRUE(ok(mgr, {{"action", "update"}, {"id", own_id}, {"text", "Run all tests first."}})
                    .starts_with(fmt::format("Updated rule #{}, text: Run all tests first.", own_id)));
    EXPECT_EQ(ok(*eng, {{"action", "remove"}, {"id", own_id}}), fmt::format("Removed house rule #{}.", own_id));

    // Reads are open to everyone.
    EXPECT_NE(ok(*eng, {{"action", "list"}}).find("Use pnpm."), std::string::npos);
    EXPECT_EQ(ok(*eng, {{"action", "get"}, {"id", system_id}}), fmt::format("Rule #{} (system):\nAnswer in English.", system_id));
}

TEST_F(HouseRuleTool, CallersNobodyProvesAndRelayedCallsOnlyRead) {
    ok(*top, {{"action", "add"}, {"text", "Answer in English."}});
    // This test process runs in no pane.
    const auto unproven = server.call("brek_house_rule", {{"action", "add"}, {"text", "x"}});
    EXPECT_TRUE(unproven.error);
    EXPECT_TRUE(unproven.text.starts_with("Not changed: house rules are changed only by an agent session")) << unproven.text;
    EXPECT_NE(server.call("rule", json::object()).text.find("Answer in English."), std::string::npos);

    // A call relayed by another Mac, even one naming the top Manager.
    auto relayed = [&](const json& args) {
        json claimed = args;
        claimed["from_session_id"] = top_id;
        const auto reply =
            mcp_handler::handle_request_with_origin(testing::tools_call_body("house_rule", claimed, 1), "air");
        return testing::tool_answer(json::parse(*reply));
    };
    const auto write = relayed({{"action", "remove"}, {"id", rules()[0].id}});
    EXPECT_TRUE(write.error);
    EXPECT_TRUE(write.text.starts_with("Not changed: a call relayed from air may read house rules but not change them."))
        << write.text;
    EXPECT_FALSE(relayed({{"action", "list"}}).error);
    EXPECT_EQ(rules().size(), 1u);
}

TEST_F(HouseRuleTool, BadArgumentsGetTheirAnswerAndWriteNothing) {
    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"action", "Add"}}, "unknown action 'Add' (add|update|list|remove)"},
        {{{"action", " add"}}, "unknown action ' add' (add|update|list|remove)"},
        {{{"action", "add"}, {"text", "   "}}, "missing 'text' — the rule/instruction the agent should follow"},
        {{{"action", "add"}, {"text", 5}}, "missing 'text' — the rule/instruction the agent should follow"},
        {{{"action", "add"}, {"text", "x"}, {"scope", "planet"}}, "unknown scope 'planet' (system|project|agent|machine)"},
        {{{"action", "get"}, {"id", "3"}}, "missing 'id' — from 'list', 'search' or a 'Related rule' hint"},
        {{{"action", "get"}, {"id", -4}}, "No enabled rule #-4."},
        {{{"action", "update"}, {"text", "x"}}, "missing 'id' — get it from action=list"},
        {{{"action", "update"}, {"id", 1}, {"text", "  "}}, "nothing to update — pass `text` and/or `scope` (+ project/agent/machine)"},
        {{{"action", "remove"}, {"id", 2.5}}, "missing 'id' — get it from action=list"},
        {{{"action", "search"}, {"query", " "}}, "missing 'query'"},
    };
    for (const auto& c : cases) {
        const auto answer = as(*top, c.args);
        EXPECT_TRUE(answer.error) << c.args.dump();
        EXPECT_EQ(answer.text, c.error) << c.args.dump();
    }
    EXPECT_TRUE(rules().empty());
    EXPECT_EQ(ok(*top, {{"action", 7}}), "(no rules yet — add one with action=add)");
    // The top Manager's own project rule, with `project` left blank.
    EXPECT_NE(ok(*top, {{"action", "add"}, {"text", "x"}, {"scope", "project"}, {"project", "  "}}).find("scope: project manager"),
              std::string::npos);
}

TEST_F(HouseRuleTool, EachStoreKeepsItsOwnRules) {
    ok(*top, {{"action", "add"}, {"text", "In the central stream."}});
    central(false);
    const std::string legacy = ok(*top, {{"action", "add"}, {"text", "In the registry."}, {"project", "app"}});
    EXPECT_NE(legacy.find("scope: project app"), std::string::npos) << legacy;
    const std::string listed = ok(*top, {{"action", "list"}});
    EXPECT_NE(listed.find("In the registry."), std::string::npos);
    EXPECT_EQ(listed.find("In the central stream."), std::string::npos);
    const auto rows = session_log::list_house_rules(session_log::RuleFilter::All).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].project_id, session_log::find_session_by_name_and_machine("eng", "local").value()->project_id);
    // An engineer of app may change it in this store too, and not the other project's.
    EXPECT_FALSE(as(*eng, {{"action", "update"}, {"id", rows[0].id}, {"text", "Changed."}}).error);
    central(true);
    EXPECT_EQ(ok(*top, {{"action", "list"}}).find("Changed."), std::string::npos);
}

TEST_F(HouseRuleTool, SearchGetAndTheSwitchedOffNote) {
    // Twenty-one rules that share the word "deploy"; two of 201 and 200 characters.
    const session_log::HouseRuleScope system{"system", {}, {}, {}};
    const std::string long_text = "zephyr " + std::string(194, 'a');  // 201 characters
    const std::string edge_text = "zephyr " + std::string(193, 'b');  // 200 characters
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(central_stream::cs_add_house_rule("", fmt::format("deploy   rule\n{}", i), system, ""));
    const int64_t long_id = central_stream::cs_add_house_rule("", long_text, system, "").value();
    const int64_t edge_id = central_stream::cs_add_house_rule("", edge_text, system, "").value();

    auto hits = [](const std::string& answer) {
        size_t n = 0;
        for (size_t at = 0; (at = answer.find("\n  #", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::string many = ok(*eng, {{"action", "search"}, {"query", " deploy "}, {"top_k", 50}});
    EXPECT_TRUE(many.starts_with("Rules for 'deploy', by keyword (the embedder is not ready), best first:")) << many;
    EXPECT_TRUE(many.ends_with("\n  Read one in full with house_rule get id=<n>.")) << many;
    EXPECT_EQ(hits(many), 20u);
    EXPECT_NE(many.find(": deploy rule "), std::string::npos);  // words joined by single blanks
    const std::string cut = ok(*eng, {{"action", "search"}, {"query", "zephyr"}});
    EXPECT_EQ(hits(cut), 2u);
    EXPECT_NE(cut.find(": zephyr " + std::string(192, 'a') + "…\n"), std::string::npos) << cut;
    EXPECT_NE(cut.find(": " + edge_text + "\n"), std::string::npos) << cut;
    EXPECT_EQ(hits(ok(*eng, {{"action", "search"}, {"query", "deploy"}, {"top_k", "9"}})), 5u);
    EXPECT_EQ(hits(ok(*eng, {{"action", "search"}, {"query", "deploy"}, {"top_k", 0}})), 1u);
    EXPECT_EQ(ok(*eng, {{"action", "search"}, {"query", "zebra"}}), "No rule matches 'zebra'.");

    // A get is noted for the recall ledger under the caller's proven session.
    std::vector<std::pair<std::optional<int64_t>, int64_t>> opened;
    mcp_handler::RECALL_LEDGER.set({{}, [&](std::optional<int64_t> s, std::string_view store, int64_t id) {
                                        if (store == "rule") opened.emplace_back(s, id);
                                    }});
    EXPECT_EQ(ok(*eng, {{"action", "get"}, {"id", long_id}}), fmt::format("Rule #{} (system):\n{}", long_id, long_text));
    EXPECT_TRUE(as(*eng, {{"action", "get"}, {"id", 999}}).error);
    EXPECT_EQ(opened, (std::vector<std::pair<std::optional<int64_t>, int64_t>>{{eng_id, long_id}}));

    // Switched off: every answer that ends with the note says so.
    ASSERT_TRUE(paths::create_folders(paths::home() / ".brek"));
    ASSERT_TRUE(paths::write_atomic(paths::home() / ".brek/house_rules.off", ""));
    EXPECT_TRUE(ok(*eng, {{"action", "list"}})
                    .ends_with(fmt::format("#{} (system) deploy   rule\n0\nNote: rules are OFF (~/.brek/house_rules.off "
                                           "exists), so no agent sees this until that file is removed.",
                                           edge_id - 22)));
    EXPECT_TRUE(ok(*eng, {{"action", "get"}, {"id", edge_id}}).ends_with("\n  Note: rules are OFF (~/.brek/house_rules.off "
                                                                        "exists), so no agent sees this until that "
                                                                        "file is removed."));
}

// With the embedding engine up, a search ranks by meaning and shows each score with two decimals.
TEST_F(HouseRuleTool, SearchByMeaningWhenTheEmbedderIsUp) {
    testing::StandInEngine engine;
    ASSERT_TRUE(engine.start());
    house_rules::detail::reset_caches();
    const session_log::HouseRuleScope system{"system", {}, {}, {}};
    const int64_t english = central_stream::cs_add_house_rule("", "Answer the user in English.", system, "").value();
    ASSERT_TRUE(central_stream::cs_add_house_rule("", "Keep builds small.", system, ""));
    // Reads need no proven caller.
    const auto answer = server.call("house_rule", {{"action", "search"}, {"query", "Answer the user in English."}});
    ASSERT_FALSE(answer.error) << answer.text;
    const std::regex shape(fmt::format("Rules for 'Answer the user in English\\.', by meaning, best first:\n"
                                       "  #{} \\(system, -?[01]\\.\\d\\d\\): Answer the user in English\\.\n"
                                       "  #\\d+ \\(system, -?[01]\\.\\d\\d\\): Keep builds small\\.\n"
                                       "  Read one in full with house_rule get id=<n>\\.",
                                       english));
    EXPECT_TRUE(std::regex_match(answer.text, shape)) << answer.text;
    house_rules::detail::reset_caches();
}

}  // namespace
}  // namespace brek
