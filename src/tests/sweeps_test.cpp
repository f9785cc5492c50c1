#include "registry_fixture.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "tmux_link/sweeps.h"
#include "session_log/terminal_log.h"
#include "tests/support/tmux_world.h"
#include "tmux/sessions.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace brek;
using namespace brek::session_log;
using namespace brek::tmux_link;
using brek::testing::RegistryTest;

namespace {

int64_t count(const std::string& where) {
    auto n = shared_ro()->query_int("SELECT COUNT(*) FROM " + where);
    return n && *n ? **n : -1;
}

std::string status_of(int64_t id) {
    return shared_ro()->query_text("SELECT status FROM tmux_sessions WHERE id = ?1", id)->value_or("gone");
}

int64_t row(const std::string& name, const std::string& status, const std::string& extra_cols = "",
            const std::string& extra_vals = "") {
    auto conn = memory_db();
    EXPECT_TRUE(conn->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status" + extra_cols +
                           ") VALUES ('" + name + "', 'local', 1, '" + status + "'" + extra_vals + ")"));
    return conn->last_insert_rowid();
}

pid_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

}  // namespace

class SweepTest : public RegistryTest {
protected:
    // An app run with `rows` open terminal sessions; gives the run id.
    int64_t run_with_rows(int64_t pid, double started_at, const std::string& lock_path, int rows) {
        auto conn = memory_db();
        EXPECT_TRUE(conn->execute("INSERT INTO app_runs (pid, started_at, last_seen, lock_path) VALUES (?1, ?2, 500, ?3)",
                                  pid, started_at, lock_path.empty() ? std::nullopt : std::optional(lock_path)));
        const int64_t run = conn->last_insert_rowid();
        EXPECT_TRUE(conn->exec("BEGIN"));
        for (int i = 0; i < rows; ++i)
            EXPECT_TRUE(conn->execute("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, owner_pid, "
                                      "owner_run_id) VALUES ('u', 'sh', 80, 24, 10, ?1, ?2)",
                                      pid, run));
        EXPECT_TRUE(conn->exec("COMMIT"));
        return run;
    }
    int64_t open_rows_of(int64_t run) {
        return count("sessions WHERE ended_at IS NULL AND owner_run_id = " + std::to_string(run));
    }
};

TEST_F(SweepTest, OrphanedRunsAreJudgedByLockThenByPidAndAge) {
    const auto dir = *runs_dir();
    // A free lock file: dead, even though its pid (ours) is in use.
    std::ofstream(dir / "run-900.lock").put('x');
    const int64_t free_lock = run_with_rows(::getpid(), 1, (dir / "run-900.lock").string(), 450);
    // No lock, a pid that is gone: dead.
    const int64_t gone = run_with_rows(dead_pid(), 1, "", 2);
    // No lock, our pid, but this process started long after the run: cannot be judged.
    const int64_t reused = run_with_rows(::getpid(), 1, "", 1);
    // No lock, our pid, recorded after this process started: alive.
    const int64_t alive = run_with_rows(::getpid(), unix_timestamp(), "", 1);
    // A recorded lock path outside the runs folder is never opened or deleted.
    const auto foreign = m_dir / "not-a-run.lock";
    std::ofstream(foreign).put('x');
    const int64_t outside = run_with_rows(dead_pid(), 1, foreign.string(), 1);
    // Rows of a pid without any run row.
    const pid_t orphan_pid = dead_pid();
    sql("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, owner_pid, owner_run_id) VALUES ('u', 'sh', "
        "80, 24, 7, " + std::to_string(orphan_pid) + ", 777)");
    sql("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, owner_pid, owner_run_id) VALUES ('u', 'sh', "
        "80, 24, 7, 1, 778)");  // pid 1 is in use: left open

    auto closed = close_orphaned_sessions();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 450 + 2 + 1 + 1);
    EXPECT_EQ(open_rows_of(free_lock), 0);
    EXPECT_EQ(count("sessions WHERE owner_run_id = " + std::to_string(free_lock) + " AND ended_at = 500"), 450);
    EXPECT_FALSE(std::filesystem::exists(dir / "run-900.lock"));
    EXPECT_EQ(open_rows_of(gone), 0);
    EXPECT_EQ(open_rows_of(reused), 1);
    EXPECT_EQ(open_rows_of(alive), 1);
    EXPECT_EQ(open_rows_of(outside), 0);
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(count("sessions WHERE owner_run_id = 777 AND ended_at = started_at"), 1);
    EXPECT_EQ(count("sessions WHERE owner_run_id = 778 AND ended_at IS NULL"), 1);
    EXPECT_EQ(count("app_runs"), 2);  // the reused-pid run and the live one stay
    EXPECT_TRUE(logged(log::Level::Warn, "session_log: run " + std::to_string(reused) + " (pid " +
                                             std::to_string(::getpid()) +
                                             ") could not be judged alive or dead; its session rows stay open"));
    EXPECT_TRUE(logged(log::Level::Warn, "session_log: 2 owner(s) could not be judged; their rows stay open"));
}

TEST(SweepEtime, ParsesPsElapsedTimes) {
    using tmux_link::detail::parse_etime;
    EXPECT_EQ(parse_etime("05"), 5);
    EXPECT_EQ(parse_etime("01:05"), 65);
    EXPECT_EQ(parse_etime("02:01:05"), 7265);
    EXPECT_EQ(parse_etime("3-02:01:05"), 3 * 86400 + 7265);
    for (const char* bad : {"", "1:2:3:4", "a", "1-", "-5", "1::2", " 5"}) EXPECT_EQ(parse_etime(bad), std::nullopt) << bad;
}

TEST_F(SweepTest, CorruptNamesAreDeletedUnlessHistoryHoldsThem) {
    const int64_t bar = row("a|b", "detached");
    const int64_t kept_bar = row("c|d", "detached");
    sql("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, tmux_session_id) VALUES ('u', 'sh', 80, 24, 1, " +
        std::to_string(kept_bar) + ")");
    const int64_t garbage = row("g1", "detached", ", tmux_native_id", ", '12'");
    const int64_t garbage_kept = row("g2", "detached", ", tmux_native_id", ", '13'");
    sql("INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (9999, " + std::to_string(garbage_kept) +
        ", 1)");
    const int64_t active_garbage = row("g3", "active", ", tmux_native_id", ", '14'");
    const int64_t fine = row("fine", "detached", ", tmux_native_id", ", '$3'");
    sql("INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) VALUES ('local', "
        "'placeholder', NULL, 1, 1)");

    auto deleted = sweep_corrupt_tmux_names();
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, 2);
    EXPECT_EQ(status_of(bar), "gone");
    EXPECT_EQ(status_of(garbage), "gone");
    EXPECT_EQ(status_of(kept_bar), "detached");
    EXPECT_EQ(shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", garbage_kept)->has_value(),
              false);
    EXPECT_EQ(*shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", active_garbage), "14");
    EXPECT_EQ(*shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", fine), "$3");
    EXPECT_EQ(count("projects WHERE project_name = 'placeholder'"), 0);
    EXPECT_TRUE(logged_containing("sweep_corrupt_tmux_names: deleted 2 corrupt row(s), repaired 1 garbage native id(s), "
                                  "kept 1 bad-name row(s) that history still references, dropped 1 orphan placeholder"));
}

TEST_F(SweepTest, StaleLocalRowsCloseAndTheManagerRoleMovesOn) {
    set_live({{"alive", "$1", 100}});
    const int64_t alive = row("alive", "active");
    const int64_t manager = row("gone-mgr", "active", ", role, agent_session_id", ", 'manager', 'conv-1'");
    const int64_t heir = row("heir", "detached", ", agent_session_id", ", 'conv-1'");
    const int64_t remote = row("elsewhere", "active");
    sql("UPDATE tmux_sessions SET machine_id = 'mac2' WHERE id = " + std::to_string(remote));
    auto closed = cleanup_stale_tmux_sessions();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 1);
    EXPECT_EQ(status_of(alive), "active");
    EXPECT_EQ(status_of(manager), "closed");
    EXPECT_EQ(status_of(remote), "active");
    EXPECT_EQ(load_session(heir)->value().role, "manager");
    EXPECT_TRUE(logged_containing("session_log: cleaned up 1 stale local tmux session records"));

    // With no tmux session live at all, every active local row is stale.
    set_live({});
    EXPECT_EQ(*cleanup_stale_tmux_sessions(), 1);
    EXPECT_EQ(status_of(alive), "closed");
}

TEST_F(SweepTest, ClosedChurnDuplicatesMergeIntoTheirLiveTwin) {
    sql("CREATE TABLE IF NOT EXISTS agent_inbox (id INTEGER PRIMARY KEY, to_session_id INTEGER, from_session_id INTEGER, "
        "created_at REAL, delivered_at REAL)");
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES (3, 'local', "
        "'api', '/src/api', 1, 1), (4, 'local', 'web', '/src/web', 1, 1)");
    const int64_t closed = row("api", "closed", ", project_id", ", 3");
    const int64_t open = row("api", "active", ", project_id", ", 3");
    const int64_t other_project = row("api", "closed", ", project_id", ", 4");
    sql("INSERT INTO sessions (session_uuid, shell, cols, rows, started_at, tmux_session_id) VALUES ('u', 'sh', 80, 24, 1, " +
        std::to_string(closed) + ")");
    sql("INSERT INTO agent_inbox (to_session_id, from_session_id) VALUES (" + std::to_string(closed) + ", " +
        std::to_string(closed) + ")");
    sql("INSERT INTO session_id_aliases (old_id, canonical_id, created_at) VALUES (5000, " + std::to_string(closed) + ", 1)");

    auto merged = dedup_churn_session_rows();
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(*merged, 1);
    EXPECT_EQ(status_of(closed), "gone");
    EXPECT_EQ(status_of(other_project), "closed");
    EXPECT_EQ(count("sessions WHERE tmux_session_id = " + std::to_string(open)), 1);
    EXPECT_EQ(count("agent_inbox WHERE to_session_id = " + std::to_string(open) +
                    " AND from_session_id = " + std::to_string(open)),
              1);
    EXPECT_EQ(*canonical_session_id(closed), open);
    EXPECT_EQ(*canonical_session_id(5000), open);
    EXPECT_TRUE(logged_containing("dedup_churn_session_rows: merged+deleted 1 stale duplicate row(s)"));
}

TEST_F(SweepTest, ConversationBindingsStayOnOneRowAndNeedTheirTranscript) {
    const int64_t open5 = row("a5", "active", ", agent_session_id", ", 'X'");
    const int64_t closed9 = row("a9", "closed", ", agent_session_id", ", 'X'");
    const int64_t closed_y1 = row("b1", "closed", ", agent_session_id", ", 'Y'");
    const int64_t closed_y2 = row("b2", "closed", ", agent_session_id", ", 'Y'");
    EXPECT_EQ(*dedupe_agent_session_bindings(), 2);
    const auto conv = [](int64_t id) {
        return shared_ro()->query_text("SELECT agent_session_id FROM tmux_sessions WHERE id = ?1", id)->value_or("");
    };
    EXPECT_EQ(conv(open5), "X");
    EXPECT_EQ(conv(closed9), "");
    EXPECT_EQ(conv(closed_y1), "");
    EXPECT_EQ(conv(closed_y2), "Y");

    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES (7, 'local', "
        "'api', '/src/my api', 1, 1)");
    const int64_t kept = row("c1", "active", ", agent_kind, agent_session_id, project_id", ", 'claude', 'conv-a', 7");
    const int64_t lost = row("c2", "active", ", agent_kind, agent_session_id, project_id", ", 'claude', 'conv-b', 7");
    const int64_t sneaky =
        row("c3", "active", ", agent_kind, agent_session_id, project_id", ", 'claude', '../-src-my-api/conv-a', 7");
    const auto folder = m_dir / ".claude" / "projects" / "-src-my-api";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "conv-a.jsonl") << "{}\n";
    {
        const char* home = std::getenv("HOME");
        ::unsetenv("HOME");
        EXPECT_EQ(*prune_unresumable_claude_bindings(), 0);
        ::setenv("HOME", home, 1);
    }
    EXPECT_EQ(*prune_unresumable_claude_bindings(), 2);
    EXPECT_EQ(conv(kept), "conv-a");
    EXPECT_EQ(conv(lost), "");
    EXPECT_EQ(conv(sneaky), "");
}

TEST_F(SweepTest, PhoneAndBrowserRowsCloseAfterThreeSilentDays) {
    const double now = unix_timestamp();
    const auto phone = [&](const std::string& name, const std::string& machine, double seen) {
        auto conn = memory_db();
        EXPECT_TRUE(conn->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status) "
                                  "VALUES (?1, ?2, ?3, ?3, 'active')",
                                  name, machine, seen));
        return conn->last_insert_rowid();
    };
    const int64_t old_phone = phone("p1", "iphone", now - 4 * 86400);
    const int64_t recent_phone = phone("p2", "ios", now - 2 * 86400);
    const int64_t old_mac = phone("m1", "mac2", now - 9 * 86400);
    EXPECT_EQ(*close_stale_client_sessions(259200), 1);
    EXPECT_EQ(status_of(old_phone), "closed");
    EXPECT_EQ(status_of(recent_phone), "active");
    EXPECT_EQ(status_of(old_mac), "active");
}

// The whole launch clean-up against a real (private) tmux server.
TEST(SweepLaunch, LaunchCleanupSeesTheRealTmuxServer) {
    test::TmuxWorld world;  // its own HOME and data folder
    ASSERT_TRUE(session_log::shared_rw());
    ASSERT_TRUE(memory_db()->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT "
                                  "NULL, into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
    ASSERT_TRUE(tmux::create_session("live1", std::string("/tmp"), tmux::Machine::local()));
    const int64_t live = row("live1", "active");
    const int64_t stale = row("stale1", "active");
    const int64_t bad = row("x y", "detached");
    EXPECT_EQ(cleanup_at_launch(), 1);
    EXPECT_EQ(status_of(live), "active");
    EXPECT_EQ(status_of(stale), "closed");
    EXPECT_EQ(status_of(bad), "gone");
    // rebind_local_sessions_by_cwd stored the live session's identity.
    auto native = shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", live);
    ASSERT_TRUE(native && *native);
    EXPECT_TRUE((*native)->starts_with("$"));
}
