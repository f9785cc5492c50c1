#include "registry_fixture.h"
#include "session_log/activity.h"
#include "session_log/records.h"

using namespace brek;
using namespace brek::session_log;
using brek::testing::RegistryTest;

namespace {

int64_t row(const std::string& name, const std::string& machine, const std::string& status,
            const std::string& extra_cols = "", const std::string& extra_vals = "") {
    auto conn = memory_db();
    EXPECT_TRUE(conn->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status" + extra_cols +
                           ") VALUES ('" + name + "', '" + machine + "', 1, '" + status + "'" + extra_vals + ")"));
    return conn->last_insert_rowid();
}

std::vector<int64_t> ids(const Result<std::vector<TmuxSessionRecord>>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows.value()) out.push_back(r.id);
    return out;
}

void event(const std::string& name, const std::string& machine, const std::string& kind, double at) {
    auto conn = memory_db();
    EXPECT_TRUE(conn->execute("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, timestamp) "
                              "VALUES (?1, ?2, ?3, 'test', ?4)",
                              name, machine, kind, at));
}

}  // namespace

TEST_F(RegistryTest, ListingsByStatusMachineAndProject) {
    const int64_t active = row("a", "local", "active");
    const int64_t phone = row("p", "iphone", "detached");
    const int64_t remote = row("r", "mac2", "detached", ", agent_kind", ", 'claude'");
    row("c", "local", "closed");
    const int64_t host_claude = row("h", "host", "active", ", agent_kind", ", 'claude'");
    EXPECT_EQ(ids(list_active_sessions()), (std::vector<int64_t>{host_claude, active}));
    EXPECT_EQ(ids(list_mesh_visible_sessions()), (std::vector<int64_t>{host_claude, remote, active}));
    (void)phone;
    EXPECT_EQ(*open_agent_machines(), std::vector<std::string>{"mac2"});

    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES (5, 'local', "
        "'api', '/src/api', 1, 1)");
    row("api", "local", "closed", ", project_id", ", 5");
    row("api", "local", "closed", ", project_id", ", 5");
    const int64_t newest = row("api", "local", "detached", ", project_id", ", 5");
    row("", "local", "closed", ", project_id", ", 5");
    EXPECT_EQ(ids(prior_sessions_for_project("local", "/src/api")), std::vector<int64_t>{newest});
}

TEST_F(RegistryTest, VoiceBroadcastTakesRecentlyBusyDetachedAgents) {
    const double now = unix_timestamp();
    const auto detached_codex = [&](const std::string& name, double seen, double turn) {
        auto conn = memory_db();
        EXPECT_TRUE(conn->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status, "
                                  "agent_kind) VALUES (?1, 'local', 1, ?2, 'detached', 'codex')",
                                  name, seen));
        const int64_t id = conn->last_insert_rowid();
        EXPECT_TRUE(conn->execute("INSERT INTO cs_agent_sessions (machine_id, tmux_name) VALUES ('local', ?1)", name));
        EXPECT_TRUE(conn->execute("INSERT INTO cs_turns (session_id, seq, role, content, started_at) VALUES (?1, 1, 'assistant', '', ?2)",
                                  conn->last_insert_rowid(), turn));
        return id;
    };
    const int64_t active = row("a", "local", "active");
    const int64_t heard = detached_codex("in", now - 3590, now - 7190);
    detached_codex("out", now - 3610, now - 10);
    auto got = list_voice_broadcast_sessions();
    ASSERT_TRUE(got) << got.error().message;
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, (std::vector<int64_t>{active, heard}));
}

TEST_F(RegistryTest, ActivityKeysAndRestCandidates) {
    sql("CREATE TABLE IF NOT EXISTS agent_inbox (id INTEGER PRIMARY KEY, to_session_id INTEGER, from_session_id INTEGER, "
        "created_at REAL, delivered_at REAL)");
    const int64_t agent = row("w", "local", "active", ", agent_kind, agent_session_id", ", 'claude', 'conv'");
    row("plain", "local", "active");
    event("w", "local", "submit", 100);
    event("w", "local", "turn_end", 150);
    event("w", "local", "mesh_in", 120);
    event("w", "mac2", "submit", 300);
    sql("INSERT INTO agent_inbox (to_session_id, created_at, delivered_at) VALUES (" + std::to_string(agent) +
        ", 90, 170)");
    auto rows = rest_candidate_rows();
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(r.id, agent);
    EXPECT_EQ(r.agent_session_id, "conv");
    EXPECT_EQ(r.last_event_at, 150);
    EXPECT_EQ(r.last_input_at, 120);
    EXPECT_EQ(r.last_turn_end_at, 150);
    EXPECT_EQ(r.last_inbox_at, 170);

    auto act = last_activity_by_tmux(110);
    ASSERT_TRUE(act);
    ASSERT_EQ(act->size(), 2u);
    EXPECT_TRUE(last_activity_by_tmux(1000)->empty());
    EXPECT_EQ(recently_active_tmux_keys(200)->size(), 1u);
    EXPECT_EQ(recently_created_tmux_keys(0)->size(), 2u);
    EXPECT_EQ(count_submissions_in_window("w", 100, 300), 2);  // both ends count, machines alike
    EXPECT_EQ(count_submissions_in_window("w", 101, 299), 0);
}

TEST_F(RegistryTest, RestingWakingClosingAndNudges) {
    const int64_t id = row("w", "local", "detached", ", pane_id, window_id", ", '%1', '@1'");
    const int64_t closed = row("c", "local", "closed");
    clear_events();
    EXPECT_FALSE(*mark_session_resting(closed, "idle"));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(*mark_session_resting(id, "idle"));
    auto rec = load_session(id)->value();
    EXPECT_EQ(rec.status, "resting");
    EXPECT_FALSE(rec.pane_id);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].payload["status"], "resting");
    EXPECT_FALSE(*mark_session_resting(id, "again"));

    ASSERT_TRUE(touch_session_on_machine("w", "local"));  // resting rows are not touched
    EXPECT_EQ(*shared_ro()->query_text("SELECT rest_reason FROM tmux_sessions WHERE id = ?1", id), "idle");
    ASSERT_TRUE(unmark_session_resting(id));
    EXPECT_EQ(load_session(id)->value().status, "detached");
    clear_events();
    ASSERT_TRUE(unmark_session_resting(id));  // not resting: nothing changes, still announced
    EXPECT_EQ(events().size(), 1u);
    EXPECT_FALSE(*close_resting_session(id));
    ASSERT_TRUE(mark_session_resting(id, "idle"));
    EXPECT_TRUE(*close_resting_session(id));
    EXPECT_EQ(load_session(id)->value().status, "closed");

    EXPECT_TRUE(*claim_session_nudge(id, "n1"));
    EXPECT_FALSE(*claim_session_nudge(id, "n1"));
    EXPECT_FALSE(*claim_session_nudge(id, ""));
    EXPECT_FALSE(*claim_session_nudge(0, "n1"));
}
