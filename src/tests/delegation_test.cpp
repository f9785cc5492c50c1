#include "delegation/delegation.h"

#include "agent_inbox/agent_inbox.h"
#include "base/paths.h"
#include "session_log/db.h"
#include "session_log/delegation.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_tools/messaging.h"
#include "session_tools/verify.h"
#include "tests/support/fake_agents.h"
#include "tests/support/tmux_world.h"
#include "tmux/runner.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::delegation;
using json = nlohmann::json;
namespace fs = std::filesystem;
using session_tools::Caller;

namespace {

class DelegationText : public brek::testing::RegistryTest {
protected:
    int64_t session(const std::string& name, const std::string& path, const std::string& role = "engineer",
                    const char* agent = "claude") {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id) << id.error().message;
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {}, agent_kind = {} WHERE id = {}", role,
                        100 + *id, agent ? fmt::format("'{}'", agent) : std::string("NULL"), *id));
        return *id;
    }
    int64_t project_of(int64_t id) { return *(**session_log::load_session(id)).project_id; }
};

}  // namespace

TEST_F(DelegationText, FootersNameWhereReportsGo) {
    const int64_t mgr = session("boss", "/work/shop", "manager");
    const int64_t eng = session("eng", "/work/shop");
    const int64_t p = project_of(mgr);

    const std::string to_manager = report_back_footer(mgr);
    EXPECT_NE(to_manager.find(fmt::format("report to your delegator, Manager P{}, not to the user.", p)),
              std::string::npos)
        << to_manager;
    EXPECT_NE(to_manager.find(fmt::format("call `brek_converse` with to_project_id: {} with", p)), std::string::npos);

    const std::string to_session = report_back_footer(eng);
    EXPECT_TRUE(to_session.starts_with(fmt::format(
        "\n\n---\n**Reporting back: report to your delegator, session {}, not to the user.** session {} started you",
        eng, eng)))
        << to_session;
    EXPECT_NE(to_session.find(fmt::format("to_session_id: {} with", eng)), std::string::npos);

    EXPECT_EQ(report_back_footer(std::nullopt).size(), 479u);
    EXPECT_NE(relay_report_back_footer("studio", 12).find("session: \"relay:studio/12\""), std::string::npos);
    EXPECT_EQ(delegate_brief_header("web").size(), 217u - 6 + 3);
    EXPECT_TRUE(delegate_brief_header("web").starts_with("_Engineer on project web. 🔧"));
}

TEST_F(DelegationText, EngineerBriefsCarryHeaderTaskFooterManagerAndRole) {
    const int64_t mgr = session("boss", "/work/shop", "manager");
    BriefInput in{"shop", "Fix the till.\n\nGOALS ...", "local", "eng-7", false, std::nullopt, std::nullopt,
                  project_of(mgr)};
    const std::string brief = compose_brief(in);
    EXPECT_TRUE(brief.starts_with(delegate_brief_header("shop") + "\n\nFix the till.\n\nGOALS ...\n\n---\n**Reporting "
                                                                  "back: report to your delegator, not to the user.**"))
        << brief.substr(0, 400);
    EXPECT_NE(brief.find("\n\n---\n\n🔧 **You are an Engineer on project \"shop\".**"), std::string::npos);
    EXPECT_TRUE(logged_containing("caller session id unresolved"));

    // A relayed delegation names the Manager on the asking Mac, and reports go there.
    SpawnOrigin origin;
    origin.project_id = 21;
    origin.home = "studio";
    origin.home_id = 9;
    in.origin = origin;
    const std::string relayed = compose_brief(in);
    EXPECT_NE(relayed.find("**Your Manager:** project P21@studio, on another Mac. Reach it with `converse session: "
                           "\"P21@studio\"`"),
              std::string::npos);
    EXPECT_NE(relayed.find("relay:studio/9"), std::string::npos);

    in.manager = true;
    in.origin.reset();
    EXPECT_NE(compose_brief(in).find("**Handover state from your predecessor:**\n\nFix the till."), std::string::npos);
}

TEST_F(DelegationText, RollCallReachesTheProjectsOtherAgentsOnly) {
    const int64_t mgr = session("boss", "/work/shop", "manager");
    const int64_t eng = session("eng", "/work/shop");
    session("term", "/work/shop", "engineer", nullptr);  // a plain terminal
    const int64_t closed = session("gone", "/work/shop");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", closed));
    session("boss", "/work/shop", "engineer");  // the Manager's recreated row
    session("other", "/work/else");

    EXPECT_EQ(manager_roll_call("boss", "local", mgr, "Boss", "shop"), 1u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].to_session_id, eng);
    EXPECT_EQ(sent()[0].from_session_id, mgr);
    EXPECT_EQ(sent()[0].body,
              fmt::format("[brek-system] 👔 Boss (Manager P{}) is now the Manager for project \"shop\". Report your "
                          "status, blockers, and completed work to them — reply with `converse` (to_project_id={}).",
                          project_of(mgr), project_of(mgr)));
    EXPECT_EQ(manager_roll_call("boss", "local", 0, "Boss", "shop"), 0u);
}

TEST_F(DelegationText, RefusedDelegationsCreateNothing) {
    const int64_t mgr = session("boss", (m_dir / "shop").string(), "manager");
    fs::create_directories(m_dir / "shop");
    ASSERT_TRUE(session_log::register_project("local", std::string("gone"), (m_dir / "gone").string()));
    const std::string shop = (m_dir / "shop").string();
    const json base{{"session", "e1"}, {"task", "t"}, {"cwd", shop}};
    auto with = [&](json patch) {
        json a = base;
        a.merge_patch(patch);
        return a;
    };
    struct Case {
        json args;
        Caller caller;
        std::string error;
    } cases[] = {
        {with({{"role", "boss"}}), Caller::app(), "Unsupported role 'boss'. Use engineer or project manager."},
        {with({{"session", nullptr}}), Caller::app(), "missing 'session'"},
        {with({{"task", 5}}), Caller::app(), "missing 'task'"},
        {with({{"cwd", nullptr}}), Caller::app(), "missing 'cwd'"},
        {with({{"task", ""}}), Caller::app(), "'task' is empty"},
        {with({{"relay_spawn", json::object()}}), Caller::session(mgr),
         "a relayed spawn must come from another Mac's Brek in this fleet"},
        {with({{"relay_spawn", json::object()}}), Caller::peer("stranger"),
         "a relayed spawn must come from another Mac's Brek in this fleet"},
        {with({{"cwd", "/nowhere"}}), Caller::app(),
         "cwd '/nowhere' is not a known project on 'local'. Run search_projects first and pass a project_path from its "
         "results (open the project once if it's brand new so it gets indexed)."},
        {with({{"cwd", (m_dir / "gone").string()}}), Caller::app(),
         fmt::format("cwd '{}' does not exist on 'local'. It is indexed but the directory is gone (or the row was "
                     "attributed to the wrong machine). Pick another project_path from search_projects, or create the "
                     "directory on 'local' first.",
                     (m_dir / "gone").string())},
        {with({{"role", "manager"}}), Caller::app(),
         fmt::format("Refusing manager succession for 'shop': it already has a Manager (session_id {}), and only that "
                     "Manager can appoint a successor. If you ARE the Manager, pass your own session_id as "
                     "from_session_id. To delegate ordinary work, omit role (spawns an engineer).",
                     mgr)},
        // The Manager's id written into the arguments proves nothing.
        {with({{"as_manager", true}, {"from_session_id", mgr}}), Caller::app(),
         fmt::format("Refusing manager succession for 'shop': it already has a Manager (session_id {})", mgr)},
        {with({{"direct", "soon"}}), Caller::session(mgr),
         "unknown direct tag 'soon': use quick, user_named or emergency"},
    };
    for (const auto& c : cases) {
        auto r = tool_delegate(c.args, c.caller);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
    auto rows = session_log::find_session_by_name_and_machine("e1", "local");
    EXPECT_TRUE(rows && !*rows);
}

// ---- Starting agents in tmux ---------------------------------------------------

namespace {

constexpr session_tools::VerifyPacing kQuick{std::chrono::milliseconds(150), 14};

class DelegationWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_log::shared_rw());
        test::install_fake_agents(m_world.home);
        fs::create_directories(folder());
        ::setenv("SHELL", "/bin/bash", 1);
        session_tools::set_classifier_path_for_tests(std::optional<std::string>((m_world.root / "no-helper").string()));
        agent_inbox::set_backend({[this](const agent_inbox::Message& m) -> Result<int64_t> {
                                      std::lock_guard lock(m_mutex);
                                      m_sent.push_back(m);
                                      return static_cast<int64_t>(m_sent.size());
                                  },
                                  {}});
    }
    void TearDown() override {
        agent_inbox::set_backend({});
        session_tools::set_classifier_path_for_tests(std::nullopt);
        services_hook().clear();
    }
    std::string folder() const { return (m_world.home / "work" / "shop").string(); }
    int64_t session(const std::string& name, const std::string& role) {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, folder());
        EXPECT_TRUE(id);
        auto conn = session_log::memory_db();
        EXPECT_TRUE(conn->exec(fmt::format(
            "UPDATE tmux_sessions SET role = '{}', agent_kind = 'claude', created_at = {} WHERE id = {}", role,
            100 + *id, *id)));
        return *id;
    }
    std::string task_file(const std::string& session) {
        return paths::read_file(fs::path(folder()) / (".brek-task-" + session + ".md")).value_or("<missing>");
    }

    test::TmuxWorld m_world;
    std::mutex m_mutex;
    std::vector<agent_inbox::Message> m_sent;
};

}  // namespace

TEST_F(DelegationWorld, AnEngineerStartsWithItsBriefAndItsDelegatorRecorded) {
    const int64_t lead = session("lead", "engineer");
    std::vector<int64_t> owned;
    Services s;
    s.create_goals = [](int64_t, const json& goals, std::optional<int64_t>) -> Result<std::vector<int64_t>> {
        if (!goals.at(0).contains("title")) return fail("each goal needs a 'title'");
        return std::vector<int64_t>{7, 8};
    };
    s.project_for_path = [](const std::string&) { return std::optional<int64_t>(1); };
    s.goals_block = [](const std::vector<int64_t>&, const std::optional<std::string>&) {
        return std::string("\n\nGOALS (ledger ids — report against these)\nG-7 G-8");
    };
    s.set_goal_owner = [&](int64_t, int64_t id) { owned.push_back(id); };
    services_hook().set(s);

    auto answer = tool_delegate({{"session", "eng-a"},
                                 {"task", "héllo"},
                                 {"cwd", folder()},
                                 {"role", 1},
                                 {"as_manager", "true"},
                                 {"goals", json::array({{{"title", "a"}, {"done_when", "b"}}})}},
                                Caller::session(lead), kQuick);
    ASSERT_TRUE(answer) << answer.error().message;
    auto row = session_log::find_session_by_name_and_machine("eng-a", "local");
    ASSERT_TRUE(row && *row);
    const int64_t id = (*row)->id;
    EXPECT_TRUE(answer->starts_with(fmt::format(
        "Session 'eng-a' (session_id {}) created with claude — task submitted whole (5 chars, read from a file). "
        "Launch check: the pane showed ",
        id)))
        << *answer;
    EXPECT_TRUE(answer->ends_with(" Goals G-7, G-8 are in the ledger, owned by the new session; accept them with goals "
                                  "accept."))
        << *answer;
    EXPECT_EQ(owned, (std::vector<int64_t>{id, id}));
    EXPECT_EQ((*row)->role, "engineer");
    auto delegator = session_log::live_delegator(id);
    ASSERT_TRUE(delegator && *delegator);
    EXPECT_EQ((**delegator).id, lead);

    const std::string brief = task_file("eng-a");
    EXPECT_TRUE(brief.starts_with("_Engineer on project shop.")) << brief.substr(0, 200);
    EXPECT_NE(brief.find("héllo\n\nGOALS (ledger ids — report against these)\nG-7 G-8\n\n---\n**Reporting back: report "
                         "to your delegator, session " +
                         std::to_string(lead)),
              std::string::npos);
    EXPECT_NE(brief.find("🔧 **You are an Engineer on project \"shop\".**"), std::string::npos);

    // A retry under the same name starts nothing new.
    auto again = tool_delegate({{"session", "eng-a"}, {"task", "again"}, {"cwd", folder()}}, Caller::session(lead), kQuick);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Session 'eng-a' is already running 'claude'. Use a different session name.");
}

TEST_F(DelegationWorld, AFailedStartDropsTheGoalsItMade) {
    std::vector<std::pair<int64_t, std::string>> dropped;
    Services s;
    s.create_goals = [](int64_t, const json&, std::optional<int64_t>) -> Result<std::vector<int64_t>> {
        return std::vector<int64_t>{3};
    };
    s.project_for_path = [](const std::string&) { return std::optional<int64_t>(1); };
    s.drop_goal = [&](int64_t g, std::optional<int64_t>, const std::string& note) { dropped.emplace_back(g, note); };
    services_hook().set(s);
    auto r = tool_delegate({{"session", "broken"},
                            {"task", "t"},
                            {"cwd", folder()},
                            {"agent", "no-such-agent-here"},
                            {"goals", json::array({{{"title", "a"}, {"done_when", "b"}}})}},
                           Caller::app(), kQuick);
    ASSERT_FALSE(r);
    EXPECT_EQ(dropped, (std::vector<std::pair<int64_t, std::string>>{{3, "delegate spawn failed"}}));
}

TEST_F(DelegationWorld, AManagerIsAppointedByTheOneItSucceedsAndTheProjectIsTold) {
    const int64_t old = session("boss", "manager");
    const int64_t eng = session("eng", "engineer");
    auto answer = tool_delegate({{"session", "boss-2"}, {"task", "Take over: G-3 half done"}, {"cwd", folder()},
                                 {"role", "manager"}, {"goals", json::array({{{"title", "ignored"}}})}},
                                Caller::session(old), kQuick);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_NE(answer->find(" Tagged as MANAGER for 'shop'; 1 predecessor(s) stood down; 2 peer(s) told to report to "
                           "you. Session(s) " +
                           std::to_string(old) + " will be closed once the new Manager makes its first tool call"),
              std::string::npos)
        << *answer;
    EXPECT_EQ(answer->find("Goals"), std::string::npos);
    auto row = session_log::find_session_by_name_and_machine("boss-2", "local");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->role, "manager");
    EXPECT_EQ((**session_log::load_session(old)).role, "engineer");
    auto delegator = session_log::live_delegator((*row)->id);
    EXPECT_TRUE(delegator && !*delegator);
    EXPECT_TRUE(task_file("boss-2").starts_with("_You are the **new** Manager for project \"shop\"."));
    bool told = false;
    for (const auto& m : m_sent)
        told = told || (m.to_session_id == eng && m.body.find("is now the Manager for project \"shop\"") != std::string::npos);
    EXPECT_TRUE(told);
}
