// The goals and journal tools as agents call them: which project a call works
// on, who may change what, and the answers' wording.

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "goals/goals.h"
#include "journal/journal.h"
#include "knowledge_tools/knowledge_tools.h"
#include "mcp_handler/mcp_handler.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace brek {
namespace {

using json = nlohmann::json;
using session_tools::Caller;

class KnowledgeTools : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", "1", 1);
        central_stream::detail::reset_switch_cache();
        const auto brek_home = paths::home().string() + "/.local/share/BrekTerminal/manager";
        m_mgr = session("mgr", "app", "/p/app", "manager");
        m_eng = session("eng", "app", "/p/app", "engineer");
        m_other = session("web1", "web", "/p/web", "engineer");
        m_brek = session("brek", "manager", brek_home, "manager");
        exec(fmt::format("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/p/app', 'app'), "
                         "(2, 'local', '/p/web', 'web'), (3, 'local', '{}', 'manager');"
                         "INSERT INTO cs_agent_sessions (machine_id, project_id, tmux_name, role) VALUES "
                         "('local', 1, 'mgr', 'manager'), ('local', 1, 'eng', 'engineer'), ('local', 2, 'web1', 'engineer'), "
                         "('local', 3, 'brek', 'manager')",
                         brek_home));
    }
    void TearDown() override {
        ::unsetenv("BREK_CENTRAL_STREAM");
        central_stream::detail::reset_switch_cache();
    }
    int64_t session(const char* name, const char* project, std::string path, const char* role) {
        auto id = session_log::insert_tmux_session(name, "local", std::string(project), path);
        EXPECT_TRUE(id) << id.error().message;
        exec(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        return *id;
    }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    std::string goals(const json& args, std::optional<int64_t> caller) {
        auto r = knowledge_tools::tool_goals(args, caller ? Caller::session(*caller) : Caller::app());
        return r ? *r : "ERR " + r.error().message;
    }
    std::string journal(const json& args, std::optional<int64_t> caller) {
        auto r = knowledge_tools::tool_journal(args, caller ? Caller::session(*caller) : Caller::app());
        return r ? *r : "ERR " + r.error().message;
    }
    int64_t goal_count() {
        auto rw = session_log::shared_rw();
        return **rw->conn().query_int("SELECT COUNT(*) FROM cs_goals");
    }
    int64_t m_mgr = 0, m_eng = 0, m_other = 0, m_brek = 0;
};

TEST_F(KnowledgeTools, AddingGoalsReadsThemAllFirst) {
    EXPECT_EQ(goals({{"action", "add"},
                     {"goals", json::array({{{"title", "A"}, {"done_when", "x"}}, {{"title", " B "}}})}},
                    m_mgr),
              "ERR goal 'B' needs 'done_when' \u2014 the check that proves it done");
    EXPECT_EQ(goal_count(), 0);
    EXPECT_EQ(goals({{"action", "add"}, {"goals", json::array()}}, m_mgr),
              knowledge_tools::goals_add_reply("app", {}));
    EXPECT_TRUE(knowledge_tools::goals_add_reply("app", {}).starts_with("Added to 'app':\n\nLook first:"));
    EXPECT_EQ(goals({{"action", "add"}, {"project", "web"}, {"title", "t"}, {"done_when", "d"}}, m_mgr),
              "ERR 'add' writes to your own project only \u2014 `project` ('web') is for reading. To add to another "
              "project, ask an agent working there (converse).");
    EXPECT_EQ(goals({{"action", "add"}, {"title", "  "}}, m_mgr), "ERR each goal needs a 'title'");

    const auto added = goals({{"action", "add"}, {"project", "  "}, {"title", "Ship"}, {"done_when", "green"},
                              {"depends_on", "G-3, 4"}, {"tags", "ui,Voice"}, {"owner_session_id", m_eng}},
                             m_mgr);
    EXPECT_NE(added.find(fmt::format("G-1 [open] Ship \u2014 done when: green \u2014 after G-3, G-4 \u2014 owner #{} "
                                     "\u2014 tags: ui, voice",
                                     m_eng)),
              std::string::npos)
        << added;
    EXPECT_EQ(added.find("project_fit"), std::string::npos);  // the advice is for Brek's own agent only

    // The same goal by every id form; 7.5 names none.
    for (const json& id : {json("G-1"), json("1"), json(1)})
        EXPECT_TRUE(goals({{"action", "get"}, {"id", id}}, m_other).starts_with("{\n  \"id\": 1,")) << id;
    EXPECT_EQ(goals({{"action", "get"}, {"id", 7.5}}, m_mgr), "ERR missing 'id'");
    EXPECT_EQ(goals({{"action", "get"}, {"id", 99}}, m_mgr), "ERR no goal G-99");
    EXPECT_EQ(goals({{"action", "List"}}, m_mgr), "ERR unknown action 'List' (list|get|add|update|accept|plan|stale)");
    EXPECT_EQ(goals(json::object(), m_other), "(no active goals in 'web')");
    EXPECT_NE(goals({{"project", "app"}}, m_other).find("G-1 [open] Ship"), std::string::npos);
}

TEST_F(KnowledgeTools, UpdatesFollowTheCallersRights) {
    goals({{"action", "add"}, {"title", "Ship"}, {"done_when", "green"}, {"owner_session_id", m_eng}}, m_eng);
    // Anonymous callers and strangers never change the owner; the creator and the Manager may.
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"owner_session_id", m_other}}, std::nullopt),
              "ERR G-1: only the Manager or the goal's creator can change its owner");
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"owner_session_id", m_other}}, m_other),
              "ERR G-1: only the Manager or the goal's creator can change its owner");
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"owner_session_id", m_mgr}, {"status", "done"}}, m_mgr),
              fmt::format("ERR unknown status 'done' (open|in_progress|blocked|reported_done|accepted|dropped)"));
    EXPECT_EQ((**brek::goals::get(1)).owner_session_id, m_mgr);  // the first step stays
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"tags", "x"}, {"tags_mode", "bogus"}}, m_mgr),
              "ERR unknown tags_mode 'bogus' (add|replace|remove)");
    EXPECT_TRUE((**brek::goals::get(1)).tags.empty());
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"tags_mode", "replace"}}, m_mgr),
              "ERR nothing to update \u2014 pass status (+ note), owner_session_id, tags or project_decision");
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"project_decision", "maybe"}}, m_mgr),
              "ERR project_decision 'maybe': use yes, no or later");
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"project_decision", " Later "}, {"tags", json::array({"a"})}}, m_mgr),
              "G-1 tags \u2192 [a]\nG-1 project-later (tags [a, project-later])");

    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"owner_session_id", m_eng}}, m_mgr),
              fmt::format("G-1 owner \u2192 #{}", m_eng));
    EXPECT_EQ(goals({{"action", "update"}, {"id", 1}, {"status", "reported_done"}, {"note", "ci green"}}, m_eng),
              fmt::format("G-1 [reported_done] Ship \u2014 done when: green \u2014 owner #{} \u2014 tags: a, project-later",
                          m_eng));
    EXPECT_EQ(goals({{"action", "accept"}, {"id", 1}}, m_other),
              "ERR G-1: only the Manager (or the goal's creator when there is no Manager) can accepted it");
    const auto accepted = goals({{"action", "accept"}, {"id", "G-1"}, {"tags", "done"}}, m_mgr);
    EXPECT_EQ(accepted, fmt::format("G-1 [accepted] Ship \u2014 done when: green \u2014 owner #{} \u2014 tags: a, "
                                    "project-later, done\nAll goals of #{} are closed: close_session it (session_id {}) "
                                    "once it sits at an idle prompt.",
                                    m_eng, m_eng, m_eng));
}

TEST_F(KnowledgeTools, PlanStaleAndProjectFit) {
    EXPECT_EQ(goals({{"action", "plan"}}, m_mgr), "PLAN for 'app'\nReady now (parallel): -\nBlocked: -\nTo accept: -");
    goals({{"action", "add"},
           {"goals", json::array({{{"title", "A"}, {"done_when", "x"}, {"tags", json::array({"ui"})}},
                                  {{"title", "B"}, {"done_when", "x"}, {"depends_on", json::array({1, "G-9"})}}})}},
          m_mgr);
    exec("UPDATE cs_goals SET owner_session_id = 5, created_at = 0 WHERE id = 1");
    EXPECT_EQ(goals({{"action", "plan"}}, m_mgr),
              "PLAN for 'app'\nReady now (parallel): G-1 [ui]\nWaiting: G-2 after G-1, G-9\nBlocked: -\nTo accept: -");
    EXPECT_EQ(goals({{"action", "stale"}, {"project", "web"}}, m_mgr), "(no stale goals in 'web')");
    EXPECT_TRUE(goals({{"action", "stale"}}, m_mgr).starts_with("G-1 [open] A"));

    // Brek's own agent in its own project gets the advice, and the goals are tagged to ask.
    const auto reply = goals({{"action", "add"},
                              {"title", "Big thing"},
                              {"done_when", "live"},
                              {"project_fit", {{"hours", 3}, {"agents", 2.5}, {"machines", -1}, {"recurring", "yes"}}}},
                             m_brek);
    EXPECT_NE(reply.find("\nask the user, in these words: \"This looks like a project (about 3 hours of work, 3 "
                         "agents). Should it be a project, with its own Manager?\" Then record the answer with goals "
                         "update id:3 project_decision:yes|no|later"),
              std::string::npos)
        << reply;
    EXPECT_EQ((**brek::goals::get(3)).tags, std::vector<std::string>{"project-fit-ask"});
    const auto plain = goals({{"action", "add"}, {"title", "Small"}, {"done_when", "x"}}, m_brek);
    EXPECT_NE(plain.find("\nfor a new request, pass your rough estimate as project_fit"), std::string::npos);
}

TEST_F(KnowledgeTools, TheJournalTool) {
    EXPECT_EQ(journal(json::object(), m_eng), "ERR missing 'headline' \u2014 one line on what happened");
    EXPECT_EQ(journal({{"headline", "x"}, {"project", "web"}}, m_eng),
              "ERR 'append' writes to your own project only \u2014 `project` ('web') is for reading. To add to another "
              "project, ask an agent working there (converse).");
    EXPECT_EQ(journal({{"headline", "chose sqlite"}, {"tag", " decision "}, {"fields", json::array()}}, m_eng),
              "ERR journal: `fields` must be an object");
    EXPECT_EQ(journal({{"headline", " chose sqlite "},
                       {"tag", " decision "},
                       {"fields", {{"chosen", "sqlite"}, {"why", "simple"}}},
                       {"goal_ids", "G-4, 5"}},
                      m_eng),
              "Journaled beat #1 [decision] in 'app': chose sqlite");
    {
        auto rw = session_log::shared_rw();
        EXPECT_EQ(**rw->conn().query_text("SELECT author || '|' || tag || '|' || goal_ids || '|' || session_id FROM "
                                          "cs_journal WHERE id = 1"),
                  fmt::format("eng:local|decision|4,5|{}", m_eng));
    }
    for (int i = 0; i < 25; ++i) journal({{"headline", fmt::format("beat {}", i)}, {"body", "b"}}, m_eng);
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(lines(journal({{"action", "list"}, {"limit", 0}}, m_eng)), 2);  // one beat and its body
    EXPECT_EQ(lines(journal({{"action", "list"}, {"limit", "5"}}, m_eng)), 40);
    EXPECT_EQ(lines(journal({{"action", "list"}, {"limit", 500}}, m_eng)), 51);
    EXPECT_EQ(journal({{"action", "list"}, {"project", "web"}}, m_eng), "(no journal beats yet in 'web')");

    // The shared row-id reader takes the number after "#" as agents copy it from a hint.
    EXPECT_EQ(journal({{"action", "get"}, {"id", "#12 old"}}, m_eng), "ERR missing 'id' \u2014 the number after # in the hint");
    EXPECT_TRUE(journal({{"action", "get"}, {"id", "#12"}}, m_eng).starts_with("journal #12 "));
    EXPECT_TRUE(journal({{"action", "get"}, {"id", "12"}}, m_other).starts_with("journal #12 [note] in 'app' (1 min ago, by eng:local)\nbeat 10\n\nb"));
    EXPECT_EQ(journal({{"action", "get"}, {"id", 999}}, m_eng), "ERR no journal beat #999");
    EXPECT_NE(journal({{"action", "get"}, {"id", 1}}, m_eng).find("\n\nfields: {\"chosen\":\"sqlite\",\"why\":\"simple\"}"),
              std::string::npos);

    const auto state = journal({{"action", "state"}}, m_eng);
    EXPECT_TRUE(state.starts_with("STATE of 'app'\nGOALS (0)\nDECISIONS IN FORCE (1)\n  #1 chose sqlite\nOPEN INCIDENTS (0)\n"))
        << state;
    EXPECT_TRUE(state.ends_with("LATEST CHAPTER none \u2014 write one with tag:'chapter'\n"));
    EXPECT_EQ(journal({{"action", "State"}}, m_eng), "ERR unknown action 'State' (append|list|state|get)");
}

TEST_F(KnowledgeTools, AClaimedSessionIdIsNoProof) {
    goals({{"action", "add"}, {"title", "Ship"}, {"done_when", "green"}}, m_mgr);
    json params{{"name", "goals"},
                {"arguments", {{"action", "update"}, {"id", 1}, {"owner_session_id", m_other}, {"from_session_id", m_mgr},
                               {"from_session", "mgr"}}}};
    const auto unproven = mcp_handler::handle_tools_call(json(1), params);
    EXPECT_EQ(unproven["result"]["content"][0]["text"], "G-1: only the Manager or the goal's creator can change its owner");
    mcp_handler::RequestSource proven;
    proven.proven = true;
    const auto answer = mcp_handler::handle_tools_call(json(1), params, proven);
    EXPECT_EQ(answer["result"]["content"][0]["text"], fmt::format("G-1 owner \u2192 #{}", m_other)) << answer.dump();
}

TEST_F(KnowledgeTools, TheBriefingBlock) {
    goals({{"action", "add"}, {"title", "Ship"}, {"done_when", "green"}}, m_mgr);
    const auto block = knowledge_tools::goals_brief_block({1, 42}, std::string(" studio "));
    EXPECT_TRUE(block.starts_with("\n\nGOALS (ledger ids \u2014 report against these)\nLOOK FIRST: before any work"));
    EXPECT_NE(block.find("\nG-1@studio [open] Ship \u2014 done when: green\nReport with the goal id at the start of the "
                         "line: `DONE  G-<n> <evidence>`"),
              std::string::npos)
        << block;
    EXPECT_EQ(block.find("G-42"), std::string::npos);
    EXPECT_TRUE(knowledge_tools::goals_brief_block({}, std::nullopt)
                    .ends_with("right away.\nReport with the goal id at the start of the line: `DONE  G-<n> <evidence>` "
                               "marks it reported_done, a G-<n> under FAIL or NEED marks it blocked, `so far` keeps it in "
                               "progress. Your delegator accepts it. `goals list` shows where each one stands."));
}

}  // namespace
}  // namespace brek
