// Overview counts against a real sessions.db.

#include "overview_stats/overview_stats.h"
#include "registry_fixture.h"
#include "session_log/db.h"

#include <nlohmann/json.hpp>

namespace brek::overview_stats {
namespace {

class OverviewStatsTest : public testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        sql("CREATE TABLE IF NOT EXISTS research_cache (id INTEGER PRIMARY KEY, url TEXT)");
    }
    void session(double started_at, std::optional<int64_t> tmux_id, std::optional<int64_t> project_id) {
        sql(fmt::format("INSERT INTO sessions (session_uuid, shell, cols, rows, project_id, tmux_session_id, "
                        "started_at) VALUES (hex(randomblob(8)), 'sh', 80, 24, {}, {}, {})",
                        project_id ? std::to_string(*project_id) : "NULL",
                        tmux_id ? std::to_string(*tmux_id) : "NULL", started_at));
    }
};

TEST_F(OverviewStatsTest, CountsTheLastDayAndTheWholeResearchCache) {
    const double now = session_log::unix_timestamp();
    sql("INSERT INTO research_cache (url) VALUES ('a'), ('b'), ('c')");
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'local', 'web', '/w', 0, 0), (2, 'local', 'api', '/a', 0, 0), (3, 'local', 'none', '', 0, 0)");

    auto empty = load();
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->sessions_today, 0);
    EXPECT_EQ(empty->projects_today, 0);
    EXPECT_EQ(empty->turns_today, 0);
    EXPECT_EQ(empty->research_cached, 3);

    sql("INSERT INTO tmux_sessions (id, tmux_name, machine_id, created_at) VALUES (5, 'a', 'local', 0), "
        "(6, 'b', 'local', 0), (7, 'c', 'local', 0)");
    session(now - 100, 5, 1);
    session(now - 200, 5, 1);      // same tmux session: counted once
    session(now - 300, 6, 2);
    session(now - 400, std::nullopt, 3);  // no tmux session, project without a path
    session(now - 90000, 7, 2);    // older than a day
    sql("INSERT INTO cs_agent_sessions (id, tmux_name, machine_id) VALUES (1, 't', 'local')");
    sql(fmt::format("INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (1, 1, 'user', '', {}), "
                    "(1, 2, 'user', '', {}), (1, 3, 'user', '', {})",
                    now - 10, now - 20, now - 100000));

    auto stats = load();
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->sessions_today, 2);
    EXPECT_EQ(stats->projects_today, 2);
    EXPECT_EQ(stats->turns_today, 2);
    EXPECT_EQ(stats->research_cached, 3);
    EXPECT_EQ(nlohmann::json(*stats).dump(),
              R"({"projects_today":2,"research_cached":3,"sessions_today":2,"turns_today":2})");
}

TEST_F(OverviewStatsTest, AMissingTableCountsZero) {
    sql("DROP TABLE research_cache");
    auto stats = load();
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->research_cached, 0);
}

}  // namespace
}  // namespace brek::overview_stats
