#include "registry_fixture.h"
#include "tmux_link/bindings.h"
#include "tmux_link/reconcile.h"
#include "session_log/records.h"
#include "tmux_link/tmux_link.h"
#include "tests/support/tmux_world.h"
#include "tmux/sessions.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace brek;
using namespace brek::session_log;
using namespace brek::tmux_link;
using brek::testing::RegistryTest;

namespace {

int64_t row(const std::string& name, const std::string& status, const std::string& extra_cols = "",
            const std::string& extra_vals = "", const std::string& machine = "local") {
    auto conn = memory_db();
    EXPECT_TRUE(conn->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status" + extra_cols +
                           ") VALUES ('" + name + "', '" + machine + "', 1, '" + status + "'" + extra_vals + ")"));
    return conn->last_insert_rowid();
}

std::string status_of(int64_t id) {
    return shared_ro()->query_text("SELECT status FROM tmux_sessions WHERE id = ?1", id)->value_or("gone");
}

LiveTmuxEntry entry(const std::string& name, int64_t runtime = 0, std::optional<std::string> native = std::nullopt,
                    int64_t created = 0, bool attached = false) {
    LiveTmuxEntry e;
    e.tmux_name = name;
    e.runtime_session_id = runtime;
    e.native_id = std::move(native);
    e.tmux_created_at = created;
    e.is_attached_in_tmux = attached;
    return e;
}

using Result_t = std::vector<std::pair<std::string, int64_t>>;

Result_t reconcile(const std::string& machine, const std::vector<LiveTmuxEntry>& live) {
    auto r = reconcile_tmux_machine(machine, live);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(Result_t{});
}

}  // namespace

TEST_F(RegistryTest, ReconcileChoosesRowsByRuntimeIdIdentityThenName) {
    // Runtime id wins over the name; the other open row of the name closes.
    const int64_t r3 = row("api", "detached");
    const int64_t r5 = row("api", "active");
    // A row stored under another name follows its runtime id and is renamed.
    const int64_t renamed = row("old-name", "active");
    // Identity beats name: the older row holds the identity.
    const int64_t ident_old = row("web", "closed", ", tmux_native_id, tmux_created_at", ", '$7', 70");
    const int64_t ident_new = row("web", "detached");
    // Only a closed row of the name: it is revived.
    const int64_t revived = row("docs", "closed");
    const int64_t resting = row("sleepy", "resting");
    const int64_t detached_gone = row("gone", "detached", ", pane_id, window_id", ", '%9', '@9'");
    const int64_t other_machine = row("api", "active", "", "", "mac2");

    auto result = reconcile("local", {entry("api", r3, std::nullopt, 0, true), entry("new-name", renamed),
                                      entry("web", 0, "$7", 70), entry("docs"), entry("fresh", 0, "$1a", 5)});
    ASSERT_EQ(result.size(), 5u);
    EXPECT_EQ(result[0], std::make_pair(std::string("api"), r3));
    EXPECT_EQ(result[1], std::make_pair(std::string("new-name"), renamed));
    EXPECT_EQ(result[2].second, ident_old);
    EXPECT_EQ(result[3].second, revived);
    EXPECT_GT(result[4].second, other_machine);
    EXPECT_EQ(status_of(r3), "active");
    EXPECT_EQ(status_of(r5), "closed");
    EXPECT_EQ(load_session(renamed)->value().tmux_name, "new-name");
    EXPECT_EQ(status_of(renamed), "detached");
    EXPECT_EQ(status_of(ident_old), "detached");
    EXPECT_EQ(status_of(ident_new), "closed");
    EXPECT_EQ(status_of(revived), "detached");
    EXPECT_EQ(status_of(resting), "resting");
    EXPECT_EQ(status_of(detached_gone), "closed");
    EXPECT_FALSE(load_session(detached_gone)->value().pane_id);
    EXPECT_EQ(status_of(other_machine), "active");
    // '$1a' is no native id.
    EXPECT_FALSE(shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", result[4].second)
                     ->has_value());

    // The same list again within a minute changes nothing and announces nothing.
    clear_events();
    auto again = reconcile("local", {entry("api", r3, std::nullopt, 0, true), entry("new-name", renamed),
                                     entry("web", 0, "$7", 70), entry("docs"), entry("fresh", 0, "$1a", 5)});
    EXPECT_EQ(again, result);
    EXPECT_TRUE(events().empty());

    // An empty live list closes nothing.
    EXPECT_TRUE(reconcile("local", {}).empty());
    EXPECT_EQ(status_of(r3), "active");
}

TEST_F(RegistryTest, ReconcileStoresNoRowForANameTmuxCouldNotHaveGiven) {
    const int64_t kept = row("api", "active");
    std::vector<LiveTmuxEntry> live;
    for (const std::string bad : {"sess:0", "", "%1", "x;touch /tmp/owned", "a\x01" "b"}) live.push_back({.tmux_name = bad});
    // Only invalid names: as good as an empty listing, so nothing is closed.
    EXPECT_TRUE(reconcile("local", live).empty());
    live.push_back({.tmux_name = "web"});
    const auto out = reconcile("local", live);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "web");
    auto names = session_log::memory_db()->query_text("SELECT group_concat(tmux_name, ',') FROM "
                                                      "(SELECT tmux_name FROM tmux_sessions ORDER BY id)");
    ASSERT_TRUE(names && *names);
    EXPECT_EQ(**names, "api,web");
    EXPECT_EQ(status_of(kept), "closed");
}

// A machine of thousands of sessions is reconciled in bounded transactions:
// another writer gets the shared connection before the whole list is done,
// and the result is the same as one transaction's.
TEST_F(RegistryTest, ALargeReconcileLetsOtherWritersIn) {
    const int64_t stale = row("gone", "active");
    const int64_t kept = row("agent-4321", "detached");
    std::vector<LiveTmuxEntry> live;
    for (int i = 0; i < 5000; ++i) live.push_back(entry("agent-" + std::to_string(i), 0, "$" + std::to_string(i), 1000 + i, true));

    std::atomic<bool> done{false};
    Result_t out;
    std::thread reconciler([&] {
        out = reconcile("local", live);
        done = true;
    });
    // Once the first rows are committed, another writer asks for the connection.
    bool other_got_in_first = false;
    for (;;) {
        auto n = shared_ro()->query_int("SELECT COUNT(*) FROM tmux_sessions");
        if ((n && n->value_or(0) > 2) || done) break;  // the first batch is in
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        // Holding it, this writer sees whether the list was done already.
        auto rw = shared_rw();
        ASSERT_TRUE(rw);
        auto n = (*rw)->query_int("SELECT COUNT(*) FROM tmux_sessions");
        other_got_in_first = n && n->value_or(0) < 5001;
    }
    reconciler.join();
    EXPECT_TRUE(other_got_in_first);

    ASSERT_EQ(out.size(), live.size());
    EXPECT_EQ(out[4321].second, kept);
    EXPECT_EQ(status_of(kept), "active");
    EXPECT_EQ(status_of(stale), "closed");
    auto open = shared_ro()->query_int("SELECT COUNT(*) FROM tmux_sessions WHERE status = 'active'");
    EXPECT_EQ(open->value_or(0), 5000);
    // Reconciling again finds every row by its identity and adds none.
    EXPECT_EQ(reconcile("local", live), out);
    EXPECT_EQ(shared_ro()->query_int("SELECT COUNT(*) FROM tmux_sessions")->value_or(0), 5001);
}

TEST_F(RegistryTest, ReconcileRecordsAliasesAndFreesAnIdentityHeldByAnotherRow) {
    const int64_t holder = row("svc", "closed", ", tmux_native_id, tmux_created_at", ", '$4', 40");
    const int64_t carried = row("svc-renamed", "detached");
    // The live session carries the id of `carried` but the identity of `holder`:
    // the row id wins and takes the identity over (the unique index would
    // otherwise refuse this reconcile for ever).
    auto result = reconcile("local", {entry("svc", carried, "$4", 40)});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].second, carried);
    EXPECT_EQ(*shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", carried), "$4");
    EXPECT_FALSE(shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", holder)->has_value());

    // A runtime id whose row no longer exists becomes an alias of the chosen row.
    auto r2 = reconcile("local", {entry("svc", 4242)});
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(*canonical_session_id(4242), r2[0].second);

    // A failure rolls everything back: no row, no alias, no event.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON tmux_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    clear_events();
    auto failed = reconcile_tmux_machine("local", {entry("svc", carried), entry("brand-new", 5151)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(*canonical_session_id(5151), 5151);
    EXPECT_TRUE(events().empty());
}

TEST_F(RegistryTest, RestorableSessionsAfterShutdown) {
    const double now = unix_timestamp();
    const auto agent = [&](const std::string& name, const std::string& conv, double seen) {
        auto conn = memory_db();
        EXPECT_TRUE(conn->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status, "
                                  "agent_kind, agent_session_id) VALUES (?1, 'local', ?2, ?2, 'detached', 'claude', ?3)",
                                  name, seen, conv));
        return conn->last_insert_rowid();
    };
    agent("a-old", "c1", now - 10);
    const int64_t newer = agent("a-new", "c1", now - 5);
    agent("stale", "c2", now - 8 * 86400);
    agent("running", "c3", now);
    const int64_t other = agent("b", "c4", now);
    auto rows = restorable_after_shutdown({"running"});
    ASSERT_TRUE(rows);
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{other, newer}));
}

TEST(TmuxLink, ParsesOnlySessionsTmuxCouldHaveListed) {
    auto live = parse_live_sessions("api|$1|100\nweird name|$2|5\nx|2|5\nz|$3|abc\nok.b-c_d|$10|7\r\n");
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].name, "api");
    EXPECT_EQ(live[0].created, 100);
    EXPECT_EQ(live[1].name, "ok.b-c_d");
    EXPECT_EQ(live[1].native_id, "$10");
}

namespace {

// The live entries of this computer's private tmux server, as the
// application builds them after listing its sessions.
std::vector<LiveTmuxEntry> live_entries() {
    std::vector<LiveTmuxEntry> out;
    auto live = list_local_tmux_sessions();
    EXPECT_TRUE(live);
    for (const auto& s : live.value_or(std::vector<LiveTmuxSession>{}))
        out.push_back(entry(s.name, 0, s.native_id, s.created));
    return out;
}

}  // namespace

// The tmux server restarts under the registry: every row is rebound to its
// new session or closed.
TEST(ReconcileRestart, RowsFollowARestartedTmuxServer) {
    test::TmuxWorld world;
    ASSERT_TRUE(shared_rw());
    ASSERT_TRUE(memory_db()->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT "
                                  "NULL, into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
    install_live_tmux_lister();
    const auto local = tmux::Machine::local();
    for (const char* name : {"alpha", "beta", "gamma"}) ASSERT_TRUE(tmux::create_session(name, std::nullopt, local));
    const auto live_entries_cache = live_entries();
    auto first = reconcile_tmux_machine("local", live_entries_cache);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->size(), 3u);
    std::map<std::string, int64_t> ids(first->begin(), first->end());
    const auto identity = [](int64_t id) {
        return shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", id)->value_or("");
    };
    const std::string alpha_before = identity(ids["alpha"]);
    // A pane binding that will be stale after the restart.
    auto bound = set_pane_binding(ids["beta"], "%0", "@0");
    ASSERT_TRUE(bound) << bound.error().message;

    test::TmuxWorld::kill_server(tmux_socket::canonical());
    // A new server numbers its sessions from $0 again; the identity (native
    // id, creation second) tells generations apart only from the next second on.
    int64_t newest = 0;
    for (const auto& e : live_entries_cache) newest = std::max(newest, e.tmux_created_at);
    while (static_cast<int64_t>(unix_timestamp()) <= newest) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server comes back with alpha (a new tmux session of the old name), beta is gone, delta is new.
    for (const char* name : {"delta", "alpha"}) {
        // The old server may still be on its way out: a restart takes a moment.
        auto made = tmux::create_session(name, std::nullopt, local);
        for (int i = 0; i < 50 && !made; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            made = tmux::create_session(name, std::nullopt, local);
        }
        ASSERT_TRUE(made) << made.error().message;
    }
    auto second = reconcile_tmux_machine("local", live_entries());
    ASSERT_TRUE(second) << second.error().message;
    std::map<std::string, int64_t> after(second->begin(), second->end());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after["alpha"], ids["alpha"]);  // rebound by name
    EXPECT_NE(identity(ids["alpha"]), alpha_before);
    EXPECT_TRUE(is_valid_tmux_native_id(identity(ids["alpha"])));
    EXPECT_EQ(status_of(ids["alpha"]), "detached");
    EXPECT_EQ(status_of(ids["beta"]), "closed");
    EXPECT_EQ(status_of(ids["gamma"]), "closed");
    EXPECT_FALSE(load_session(ids["beta"])->value().pane_id);
    EXPECT_EQ(status_of(after["delta"]), "detached");
    EXPECT_EQ(after.count("beta"), 0u);

    // Rebinding by folder gives both live rows the project of their folder, once.
    EXPECT_EQ(*rebind_local_sessions_by_cwd(), 2);
    EXPECT_TRUE(load_session(after["delta"])->value().project_id);
    EXPECT_EQ(*rebind_local_sessions_by_cwd(), 0);
    EXPECT_TRUE(live_local_tmux_names().contains("delta"));
}
