// The day's digest with a scripted model: what reaches the prompts, how the
// answers are cleaned and picked, and what is stored.

#include "daily_digest/daily_digest.h"
#include "session_log/db.h"
#include "session_log/widgets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace brek {
namespace {

TEST(DailyDigestLines, CleaningAndPicking) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"- **Result:** Fixed the login crash", "Fixed the login crash"},
        {"2. Outcome 1: Added CSV export", "Added CSV export"},
        {"3 tests now pass", "tests now pass"},
        {"Update: ok", "ok"},
        {"\u2022 \"Quoted line here\" ", "Quoted line here"},
        {"Outcomes are good", "Outcomes are good"},
        {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
         "one two three four five six seven eight nine ten eleven twelve thirteen fourteen\u2026"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(daily_digest::clean_bullet_line(in), want) << in;

    EXPECT_EQ(daily_digest::read_selection("3, 3, 12, 1", 11, 10), (std::vector<size_t>{3, 1}));
    EXPECT_TRUE(daily_digest::read_selection("none of them", 11, 10).empty());
    EXPECT_EQ(daily_digest::read_selection("0, 99999999999999999999999, 2", 11, 10), std::vector<size_t>{2});
    EXPECT_EQ(daily_digest::read_selection("1 2 3 4", 11, 2), (std::vector<size_t>{1, 2}));

    const std::string tail = "\x1b[31m" + std::string(1601, 'a') + "\x1b[0m";
    EXPECT_EQ(daily_digest::clean_tail(tail, 1600), std::string(1600, 'a'));
}

class DailyDigest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        tzset();
        exec("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/a', 'alpha'), "
             "(2, 'local', '/b', 'beta'), (3, 'local', '/c', '');"
             "INSERT INTO cs_agent_sessions (id, machine_id, project_id, tmux_name) VALUES (1, 'local', 1, 'a'), "
             "(2, 'local', 2, 'b'), (3, 'local', NULL, 'c'), (4, 'local', 3, 'd')");
        daily_digest::Engine engine;
        engine.ensure = [this] {
            ++m_loads;
            return m_loadable;
        };
        engine.generate = [this](const std::string& prompt, int max_tokens) -> std::optional<std::string> {
            m_prompts.push_back(prompt);
            EXPECT_EQ(max_tokens, 96);
            if (m_answers.empty()) return std::nullopt;
            auto a = m_answers.front();
            m_answers.pop_front();
            return a;
        };
        daily_digest::set_engine(engine);
    }
    void TearDown() override { ::unsetenv("TZ"); }
    void exec(const std::string& sql) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec(sql)) << sql;
    }
    void turn(int64_t session, std::string role, std::string content, double at = kDay + 3600) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().execute(
            "INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (?1, ?2, ?3, ?4, ?5)", session,
            ++m_seq, role, content, at));
    }
    std::vector<std::string> rows(std::string scope) {
        auto rw = session_log::shared_rw();
        std::vector<std::string> out;
        auto stmt = rw->conn().prepare(
            "SELECT COALESCE(project, 'NULL') || '|' || text || '|' || rank FROM digest_highlights WHERE scope = ?1 "
            "ORDER BY rank");
        EXPECT_TRUE(stmt && stmt->bind(1, scope));
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }
    static constexpr double kDay = 1'700'006'400;  // a UTC midnight: 2023-11-15
    int m_seq = 0;
    int m_loads = 0;
    bool m_loadable = true;
    std::vector<std::string> m_prompts;
    std::deque<std::string> m_answers;
};

TEST_F(DailyDigest, ADayWithoutRequestsStoresNothing) {
    turn(1, "assistant", "I did things on my own");
    turn(2, "human", "[mesh:eng] relayed work for you");
    turn(2, "human", "please fix the login", kDay - 10);  // yesterday
    EXPECT_EQ(*daily_digest::build_today_digest(kDay), 0u);
    EXPECT_EQ(m_loads, 0);
    EXPECT_TRUE(session_log::list_dashboard_widgets()->empty());
}

TEST_F(DailyDigest, ProjectsGiveUpToThreeOutcomesAndTheWidgetShowsThem) {
    turn(1, "human", "Please fix the login crash on the settings page");
    turn(1, "assistant", "Done, fixed it and added a test");
    turn(3, "human", "Write the weekly release notes for the team");
    turn(4, "human", "short!");  // 6 bytes, not relayed
    m_answers = {"- **Result:** Fixed the login crash\n1. Added a regression test\nADDED A REGRESSION TEST\n"
                 "Update: ok\nFourth good outcome line\nFifth one",
                 "Outcome 1: Wrote the weekly release notes"};
    const auto n = daily_digest::build_today_digest(kDay);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);
    ASSERT_EQ(m_prompts.size(), 2u);
    EXPECT_TRUE(m_prompts[0].starts_with("Below is today's work on project alpha, as Request/Result turns"));
    EXPECT_NE(m_prompts[0].find("Request: Please fix the login crash on the settings page\n\nResult: Done, fixed"),
              std::string::npos)
        << m_prompts[0];
    EXPECT_TRUE(m_prompts[1].starts_with("Below is today's work on project \u2014,"));
    EXPECT_NE(m_prompts[1].find("Request: short!"), std::string::npos);  // "—" gathers the unnamed projects
    EXPECT_EQ(rows("project"), (std::vector<std::string>{"alpha|Fixed the login crash|0", "alpha|Added a regression test|1",
                                                         "alpha|Fourth good outcome line|2",
                                                         "NULL|Wrote the weekly release notes|3"}));
    EXPECT_EQ(rows("daily").size(), 4u);
    const auto widgets = *session_log::list_dashboard_widgets();
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_EQ(widgets[0].title, "Shipped \u2014 2023-11-15");
    EXPECT_EQ(widgets[0].widget_type, "accomplishments");
    EXPECT_TRUE(widgets[0].data.starts_with(R"({"date":"2023-11-15","items":[{"project":"alpha","text":"Fixed the login crash"})"))
        << widgets[0].data;

    // Built again the same day: the rows are replaced, not added.
    m_prompts.clear();
    m_answers = {"Only one outcome now", ""};
    EXPECT_EQ(*daily_digest::build_today_digest(kDay), 1u);
    EXPECT_EQ(rows("project"), std::vector<std::string>{"alpha|Only one outcome now|0"});
    EXPECT_EQ(session_log::list_dashboard_widgets()->size(), 1u);
}

TEST_F(DailyDigest, ElevenHighlightsArePickedByTheModel) {
    exec("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (5, 'local', '/e', 'gamma');"
         "INSERT INTO cs_agent_sessions (id, machine_id, project_id, tmux_name) VALUES (5, 'local', 5, 'e')");
    for (int s : {1, 2, 3, 5}) turn(s, "human", fmt::format("Please do the work number {} today", s));
    const std::deque<std::string> outcomes = {"First alpha outcome\nSecond alpha outcome\nThird alpha outcome",
                                              "First beta outcome\nSecond beta outcome\nThird beta outcome",
                                              "First gamma outcome\nSecond gamma outcome",
                                              "First none outcome\nSecond none outcome\nThird none outcome"};
    m_answers = outcomes;
    m_answers.push_back("3, 3, 12, 1");
    auto n = daily_digest::build_today_digest(kDay);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(m_prompts.back().starts_with("Below are today's project highlights, numbered."));
    EXPECT_NE(m_prompts.back().find("\n\n1. [alpha] First alpha outcome\n"), std::string::npos);
    EXPECT_NE(m_prompts.back().find("11. [\u2014] Third none outcome\n"), std::string::npos);
    EXPECT_EQ(rows("daily"), (std::vector<std::string>{"alpha|Third alpha outcome|0", "alpha|First alpha outcome|1"}));
    EXPECT_EQ(rows("project").size(), 11u);

    m_answers = outcomes;
    m_answers.push_back("no digits here");
    EXPECT_EQ(*daily_digest::build_today_digest(kDay), 10u);
    EXPECT_EQ(rows("daily").back(), "NULL|Second none outcome|9");
}

TEST_F(DailyDigest, NoModelMeansNothingStored) {
    turn(1, "human", "Please fix the login crash on the settings page");
    m_loadable = false;
    EXPECT_EQ(daily_digest::build_today_digest(kDay).error().message, "LFM2 MLX engine unavailable");
    EXPECT_TRUE(session_log::list_dashboard_widgets()->empty());

    // A slot that can load a folder is given BREK_DIGEST_MODEL; a NUL-free folder that fails is retried next time.
    int loads = 0;
    daily_digest::Engine engine;
    engine.generate = [](const std::string&, int) { return std::optional<std::string>(); };
    engine.ready = [] { return false; };
    engine.load = [&loads](const std::string& folder) {
        ++loads;
        return folder == "/models/lfm";
    };
    daily_digest::set_engine(engine);
    ::setenv("BREK_DIGEST_MODEL", "/models/other", 1);
    EXPECT_FALSE(daily_digest::ensure_engine());
    ::setenv("BREK_DIGEST_MODEL", "/models/lfm", 1);
    EXPECT_TRUE(daily_digest::ensure_engine());
    ::unsetenv("BREK_DIGEST_MODEL");
    EXPECT_FALSE(daily_digest::ensure_engine());  // no lookup installed: no folder
    EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace brek
