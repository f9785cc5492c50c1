#include "registry_fixture.h"
#include "session_log/chat.h"
#include "session_log/delegation.h"
#include "session_log/house_rules.h"
#include "session_log/lookup.h"
#include "session_log/managers.h"
#include "session_log/names.h"
#include "session_log/operator.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"

#include <fstream>

using namespace brek;
using namespace brek::session_log;
using brek::testing::RegistryTest;

namespace {

int64_t insert(const std::string& name, const std::string& machine = "local",
               std::optional<std::string> project_path = std::nullopt,
               std::optional<std::string> project_name = std::nullopt) {
    auto id = insert_tmux_session(name, machine, project_name, project_path);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id.value_or(0);
}

TmuxSessionRecord load(int64_t id) {
    auto r = load_session(id);
    EXPECT_TRUE(r && *r) << "row " << id;
    return r && *r ? **r : TmuxSessionRecord{};
}

std::string kinds(const std::vector<world::WorldEventRec>& events) {
    std::string out;
    for (const auto& e : events) {
        out += out.empty() ? "" : " ";
        out += e.kind + ":" + std::to_string(e.payload.value("id", int64_t{0}));
        if (e.kind == "session_changed" && e.payload.contains("role"))
            out += "=" + e.payload["role"].get<std::string>();
    }
    return out;
}

}  // namespace

// ---- records ----------------------------------------------------------------

TEST_F(RegistryTest, InsertRefusesInvalidTmuxNamesAndWritesNothing) {
    for (const std::string& bad : std::vector<std::string>{"my session", std::string(65, 'a'), "", "naïve", "a;b"}) {
        auto r = insert_tmux_session(bad, "local", std::nullopt, std::nullopt);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("refusing to insert tmux session with invalid name \"")) << r.error().message;
    }
    EXPECT_EQ(insert_tmux_session("my session", "local", {}, {}).error().message,
              "refusing to insert tmux session with invalid name \"my session\"");
    EXPECT_TRUE(list_tmux_sessions()->empty());
    EXPECT_GT(insert("a.b_c-1"), 0);
    EXPECT_GT(insert(std::string(64, 'z')), 0);
}

TEST_F(RegistryTest, RecordsReadLenientlyAndThroughMergedProjectPaths) {
    const int64_t id = insert("w1", "local", "/src/app", "app");
    auto r = load(id);
    EXPECT_EQ(r.role, "engineer");
    EXPECT_EQ(r.status, "active");
    EXPECT_EQ(r.project_path, "/src/app");
    EXPECT_EQ(r.project_name, "app");
    // A numeric tmux name reads as its digits.
    sql("UPDATE tmux_sessions SET tmux_name = 12345 WHERE id = " + std::to_string(id));
    EXPECT_EQ(load(id).tmux_name, "12345");
    // A session of the project on another machine sees that machine's merged folder.
    const int64_t remote = insert("w2", "mac2");
    sql("UPDATE tmux_sessions SET project_id = " + std::to_string(*r.project_id) + " WHERE id = " + std::to_string(remote));
    sql("INSERT INTO project_merges (machine_id, path, into_project_id, merged_at) VALUES ('mac2', '/Users/a/x', " +
        std::to_string(*r.project_id) + ", 1)");
    EXPECT_EQ(load(remote).project_path, "/Users/a/x");
    EXPECT_EQ(load(id).project_path, "/src/app");
    // A value of the wrong type fails the whole query.
    sql("UPDATE tmux_sessions SET created_at = 'yesterday' WHERE id = " + std::to_string(remote));
    EXPECT_FALSE(list_tmux_sessions());
}

TEST_F(RegistryTest, AliasesLeadMergedIdsToTheirRow) {
    const int64_t a = insert("a"), b = insert("b"), c = insert("c");
    sql(fmt::format("PRAGMA foreign_keys = OFF; INSERT INTO session_id_aliases VALUES (10, 20, 0), (20, {}, 0), ({}, {}, 0)", c, a, b));
    EXPECT_EQ(*canonical_session_id(10), c);
    EXPECT_EQ(*canonical_session_id(a), a);  // an existing row wins over its alias
    EXPECT_EQ(*canonical_session_id(999), 999);
    EXPECT_EQ(*canonical_session_id(-1), -1);
    EXPECT_EQ(load(10).id, c);
    EXPECT_FALSE(*tmux_session_by_id(10));
    // Deleting a row removes aliases in both directions.
    ASSERT_TRUE(delete_tmux_session(c));
    auto ro = shared_ro();
    EXPECT_EQ(**ro->query_int("SELECT COUNT(*) FROM session_id_aliases"), 2);  // 10 -> 20 and a -> b stay
    ASSERT_TRUE(delete_tmux_session(a));
    EXPECT_EQ(**ro->query_int("SELECT COUNT(*) FROM session_id_aliases WHERE old_id = ?1", a), 0);
    EXPECT_TRUE(delete_tmux_session(12345));
}

TEST_F(RegistryTest, StatusChangesAnnounceOnceAndClosingAnnouncesRemoval) {
    const int64_t id = insert("s");
    clear_events();
    ASSERT_TRUE(update_tmux_status(id, "detached"));
    ASSERT_TRUE(update_tmux_status(id, "detached"));
    ASSERT_TRUE(update_tmux_status(id, "closed"));
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, "session_upserted");
    EXPECT_EQ(ev[0].payload["status"], "detached");
    EXPECT_EQ(ev[0].payload["tmux_name"], "s");
    EXPECT_TRUE(ev[0].payload["claude_session_id"].is_null());
    EXPECT_EQ(ev[1].kind, "session_removed");
    EXPECT_EQ(ev[1].payload, nlohmann::json({{"id", id}}));
}

TEST_F(RegistryTest, AgentKindIsSetOnceAndConversationFollowsTheName) {
    const int64_t id = insert("s");
    ASSERT_TRUE(set_agent_kind(id, "codex"));
    ASSERT_TRUE(set_agent_kind(id, "claude"));
    EXPECT_EQ(load(id).agent_kind, "codex");
    ASSERT_TRUE(set_agent_session_id("local", "s", "claude", "conv-1"));
    EXPECT_EQ(load(id).agent_kind, "claude");
    EXPECT_EQ(load(id).agent_session_id, "conv-1");
    ASSERT_TRUE(set_agent_session_id("local", "s", "", "conv-2"));
    EXPECT_EQ(load(id).agent_session_id, "conv-1");
}

// ---- look-ups ---------------------------------------------------------------

TEST_F(RegistryTest, NameLookupRefusesToPickBetweenMachines) {
    const int64_t a = insert("api", "local"), b = insert("api", "mac2");
    auto any = lookup_active_session_by_name("api");
    ASSERT_TRUE(any);
    ASSERT_TRUE(any->ambiguous());
    auto& rows = std::get<NameLookup::Ambiguous>(any->outcome).records;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, b);
    EXPECT_TRUE(logged(log::Level::Warn,
                       fmt::format("comm.resolve.AMBIGUOUS name='api' matched 2 active rows (id={}@mac2, id={}@local) — "
                                   "REFUSING to pick; address by session id or machine",
                                   b, a)));
    auto err = std::move(*any).require_unique("api");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message,
              fmt::format("tmux name 'api' is ambiguous: 2 active sessions (id={}@mac2, id={}@local) — address by "
                          "session id or machine",
                          b, a));
    auto mine = lookup_caller_by_name("api", "mac2");
    ASSERT_TRUE(mine && mine->found());
    EXPECT_EQ(std::move(*mine).unique()->id, b);
    for (const char* here : {" host ", "", "local"}) {
        auto local = lookup_caller_by_name("api", here);
        ASSERT_TRUE(local && local->found()) << "'" << here << "'";
    }
    auto none = lookup_active_session_by_name("worker-3");
    EXPECT_EQ(std::move(*none).require_unique("worker-3").error().message, "node 'worker-3' not found");
}

TEST_F(RegistryTest, CallerLookupRefusesTwoRowsOnOneMachine) {
    const int64_t a = insert("dup"), b = insert("dup");
    auto r = lookup_caller_by_name("dup", "host");
    ASSERT_TRUE(r && r->ambiguous());
    EXPECT_TRUE(logged(log::Level::Warn,
                       fmt::format("comm.caller.AMBIGUOUS name='dup'@local matched 2 active rows (id={}, id={}) — "
                                   "refusing to pick the caller",
                                   b, a)));
}

TEST_F(RegistryTest, DetachedRowsAreFoundOnlyByTheLiveAndOpenLookups) {
    const int64_t id = insert("bg");
    ASSERT_TRUE(update_tmux_status(id, "detached"));
    EXPECT_TRUE(find_active_sessions_by_name("bg")->empty());
    EXPECT_FALSE(*find_session_by_name_and_machine("bg", "local"));
    EXPECT_FALSE(*id_for_name_and_machine("bg", "local"));
    EXPECT_EQ(*find_live_session_id_by_name_and_machine("bg", "local"), id);
    EXPECT_EQ((*find_open_session_by_name_and_machine("bg", "local"))->id, id);
    EXPECT_EQ(*resolve_session_id("bg", "local", ClosedRows::Exclude), id);
}

TEST_F(RegistryTest, TwoRowsOfOneNamePreferTheLiveSessionThenActiveThenNewest) {
    const int64_t older = insert("api"), newer = insert("api");
    sql(fmt::format("UPDATE tmux_sessions SET tmux_created_at = 1000 WHERE id = {}", older));
    sql(fmt::format("UPDATE tmux_sessions SET tmux_created_at = 2000 WHERE id = {}", newer));
    // The live tmux session was created at 1000: the older row is its row.
    set_live({{"api", "$1", 1000}});
    EXPECT_EQ((*find_session_by_name_and_machine("api", "local"))->id, older);
    EXPECT_TRUE(logged(log::Level::Warn,
                       fmt::format("comm.resolve.AMBIGUOUS name='api'@local matched 2 active rows — picked id={} "
                                   "(project_id=None); name addressing is unsafe here, prefer session_id",
                                   older)));
    EXPECT_EQ(*id_for_name_and_machine("api", "local"), older);
    EXPECT_EQ(*resolve_session_id("api", "local", ClosedRows::Include), older);
    // Without a live session, rows without a stored creation time come first, then the newest.
    set_live({});
    const int64_t bare = insert("api");
    EXPECT_EQ((*find_session_by_name_and_machine("api", "local"))->id, bare);
    sql(fmt::format("UPDATE tmux_sessions SET tmux_created_at = 3000 WHERE id = {}", bare));
    EXPECT_EQ((*find_session_by_name_and_machine("api", "local"))->id, bare);
    // Open look-ups: the live row, then an active row over a detached one.
    ASSERT_TRUE(update_tmux_status(bare, "detached"));
    EXPECT_EQ(*find_live_session_id_by_name_and_machine("api", "local"), newer);
    set_live({{"api", "$9", 3000}});
    EXPECT_EQ(*find_live_session_id_by_name_and_machine("api", "local"), bare);
    EXPECT_EQ((*find_open_session_by_name_and_machine("api", "local"))->id, bare);
    // Including closed rows, an open row wins over a closed one of the live session.
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", bare));
    EXPECT_EQ(*resolve_session_id("api", "local", ClosedRows::Include), bare);
    EXPECT_EQ(*resolve_session_id("api", "local", ClosedRows::Exclude), newer);
}

TEST_F(RegistryTest, LiveCreationTimeIsCachedAndOnlyForThisComputer) {
    int listings = 0;
    set_live_session_lister([&] {
        ++listings;
        return Result<std::vector<LiveTmuxSession>>(std::vector<LiveTmuxSession>{{"x", "$1", 77}});
    });
    EXPECT_EQ(live_tmux_created("x", " host "), 77);
    EXPECT_EQ(live_tmux_created("x", "local"), 77);
    EXPECT_EQ(live_tmux_created("y", ""), std::nullopt);
    EXPECT_EQ(live_tmux_created("x", "mac2"), std::nullopt);
    EXPECT_EQ(listings, 1);
}

TEST_F(RegistryTest, NameLookupsUseAnIndex) {
    auto conn = open_db();
    ASSERT_TRUE(conn);
    const auto plan = [&](const std::string& query) {
        auto stmt = conn->prepare("EXPLAIN QUERY PLAN " + query);
        EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
        std::string out;
        while (stmt && *stmt->step()) out += stmt->text(3) + "\n";
        return out;
    };
    for (const auto& where : {lookup_sql::kFindSessionByNameAndMachine, lookup_sql::kActiveByName}) {
        const std::string p = plan(std::string(kRecordSelect) + std::string(where));
        EXPECT_NE(p.find("SEARCH t USING INDEX idx_tmux_name_status"), std::string::npos) << p;
        EXPECT_EQ(p.find("SCAN t"), std::string::npos) << p;
    }
}

// ---- projects ---------------------------------------------------------------

TEST_F(RegistryTest, EnsureProjectFindsPathsNamesAndPlaceholders) {
    auto rw = shared_rw();
    ASSERT_TRUE(rw);
    auto& c = rw->conn();
    EXPECT_FALSE(*ensure_project(c, "local", std::nullopt, std::nullopt));
    const auto a = **ensure_project(c, "local", "app", "/src/app/");
    EXPECT_EQ(**ensure_project(c, "local", std::nullopt, "/src/app///"), a);
    EXPECT_EQ(**ensure_project(c, "local", "renamed", "/src/app"), a);
    EXPECT_EQ(**c.query_text("SELECT project_name FROM projects WHERE id = ?1", a), "renamed");
    EXPECT_EQ(**ensure_project(c, "local", std::nullopt, "/src/app"), a);
    EXPECT_EQ(**c.query_text("SELECT project_name FROM projects WHERE id = ?1", a), "renamed");
    const auto p = **ensure_project(c, "local", "notes", std::nullopt);
    EXPECT_EQ(**ensure_project(c, "local", "notes", std::nullopt), p);
    EXPECT_NE(**ensure_project(c, "local", "notes", "/notes"), p);
    // A path still starting with "~" (home unknown) is never stored.
    EXPECT_FALSE(*ensure_project(c, "mac2", "x", "~/x"));
    EXPECT_EQ(**c.query_int("SELECT COUNT(*) FROM projects WHERE machine_id = 'mac2'"), 0);
    // "~" is this computer's home folder; a folder merged into another project leads there.
    const auto home = **ensure_project(c, "local", "h", "~/src/h/");
    EXPECT_EQ(**ensure_project(c, "local", std::nullopt, (m_dir / "src" / "h").string()), home);
    ASSERT_TRUE(c.execute("INSERT INTO project_merges (machine_id, path, into_project_id, merged_at) VALUES "
                          "('local', '/gone', ?1, 1)",
                          a));
    EXPECT_EQ(**ensure_project(c, "local", "gone", "/gone/"), a);
    EXPECT_EQ(normalize_project_path("local", "/"), "/");
    EXPECT_EQ(normalize_project_path("local", ""), "");
}

TEST_F(RegistryTest, ProjectSyncAndCleanUpKeepWhatSessionsUse) {
    ASSERT_TRUE(sync_projects_for_machine("mac2", {{"a", "/p/a"}, {"b", "/p/b"}, {"c", "/p/c"}}));
    const int64_t used = insert("s", "mac2", "/p/b");
    ASSERT_TRUE(sync_projects_for_machine("mac2", {}));
    ASSERT_TRUE(sync_projects_for_machine("mac2", {{"home", "~/unknown"}}));
    EXPECT_EQ(search_projects(std::nullopt, "mac2")->size(), 3u);
    ASSERT_TRUE(sync_projects_for_machine("mac2", {{"A", "/p/a/"}}));
    auto left = *search_projects(std::nullopt, "mac2");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].label, "A");
    EXPECT_EQ(left[1].path, "/p/b");
    EXPECT_EQ(load(used).project_path, "/p/b");
    EXPECT_EQ(search_projects(std::string("a"), std::nullopt)->size(), 1u);

    // Duplicates written around normalisation merge into the oldest row; unused placeholders go.
    sql("INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "('local', 'x', '/u/x', 0, 0), ('local', 'x', '/u/x/', 0, 0), ('local', 'ph', NULL, 0, 0)");
    auto ro = shared_ro();
    const auto keep = **ro->query_int("SELECT id FROM projects WHERE project_path = '/u/x'");
    const auto dupe = **ro->query_int("SELECT id FROM projects WHERE project_path = '/u/x/'");
    const int64_t s = insert("s2");
    sql(fmt::format("UPDATE tmux_sessions SET project_id = {} WHERE id = {}", dupe, s));
    auto result = canonicalize_projects();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->merged, 1);
    EXPECT_EQ(result->dropped, 1);
    EXPECT_EQ(load(s).project_id, keep);
    EXPECT_TRUE(logged(log::Level::Info, "canonicalize_projects: merged 1 duplicate(s), dropped 1 placeholder(s)"));
}

TEST_F(RegistryTest, ProjectOfAWorkingFolderIsItsRepository) {
    const auto repo = m_dir / "src" / "app";
    std::filesystem::create_directories(repo / "lib" / "x");
    std::filesystem::create_directories(repo / ".brek" / "worktrees" / "w1");
    EXPECT_EQ(detect_project(repo / "lib" / "x"), std::nullopt);
    { std::ofstream(repo / ".git") << "gitdir: elsewhere\n"; }  // a .git file counts too
    EXPECT_EQ(detect_project(repo / "lib" / "x"), "app");
    auto [name, path] = project_from_cwd("local", (repo / ".brek" / "worktrees" / "w1").string());
    EXPECT_EQ(name, "app");
    EXPECT_EQ(path, repo.string());
    auto [n2, p2] = project_from_cwd("local", std::string("  "));
    EXPECT_FALSE(n2 || p2);
}

TEST_F(RegistryTest, ProjectNameLookupsPreferPathsThenAge) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(3, 'local', 'app', NULL, 0, 0), (4, 'local', 'app', '/a', 0, 0), (5, 'mac2', 'App', '/b', 0, 0)");
    EXPECT_EQ(project_id_for_name("  APP "), 5);
    EXPECT_EQ(canonical_project_id("local", "app"), 4);
    EXPECT_EQ(*project_ids_for_name("app"), (std::vector<int64_t>{5, 4, 3}));
    EXPECT_EQ(project_id_for_name("   "), std::nullopt);
    EXPECT_EQ(**project_id_for_path("mac2", "/b/"), 5);
}

// ---- Managers and roles -----------------------------------------------------

TEST_F(RegistryTest, SettingAManagerNamesItAndTellsTheProjectOnce) {
    const int64_t eng = insert("eng", "local", "/p/shop", "shop");
    const int64_t mgr = insert("boss", "local", "/p/shop", "shop");
    for (const std::string& bad : std::vector<std::string>{"Manager", "lead"}) {
        auto r = set_session_role("boss", "local", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "unsupported session role: " + bad);
    }
    EXPECT_EQ(load(mgr).role, "engineer");
    ASSERT_TRUE(set_session_role("boss", "local", "manager"));
    auto row = load(mgr);
    EXPECT_EQ(row.display_name, "shop");
    EXPECT_EQ(row.name_source, "project");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].to_session_id, eng);
    EXPECT_EQ(sent()[0].kind, "system_nudge");
    EXPECT_EQ(sent()[0].body,
              fmt::format("[brek-system] Your project now has its own Manager: shop, P{0}. `converse to_project_id: {0}` "
                          "reaches it instead of Brek; send your reports there.",
                          *row.project_id));
    EXPECT_TRUE(logged(log::Level::Info,
                       fmt::format("session-role: P{} has its own Manager #{} now; told 1 session(s)", *row.project_id, mgr)));
    ASSERT_TRUE(set_session_role("boss", "local", "manager"));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(**manager_address_of_project(*row.project_id), mgr);
    ASSERT_TRUE(set_session_role("boss", "local", "engineer"));
    EXPECT_EQ(load(mgr).display_name, std::nullopt);
}

TEST_F(RegistryTest, ClosingAManagerHandsTheRoleToTheRowHoldingItsConversation) {
    const int64_t old_mgr = insert("m1", "local", "/p/x");
    ASSERT_TRUE(set_session_role("m1", "local", "manager"));
    const int64_t next = insert("m1-resumed", "local", "/p/x");
    ASSERT_TRUE(update_tmux_status(next, "detached"));
    ASSERT_TRUE(set_agent_session_id_by_id(old_mgr, "claude", "c1"));
    ASSERT_TRUE(set_agent_session_id_by_id(next, "claude", "c1"));
    EXPECT_EQ(load(next).role, "engineer");  // the old row is still open: no move yet
    clear_events();
    ASSERT_TRUE(mark_tmux_session_closed_by_id(old_mgr));
    EXPECT_EQ(load(next).role, "manager");
    EXPECT_EQ(load(old_mgr).role, "engineer");
    EXPECT_EQ(kinds(events()), fmt::format("session_removed:{0} session_changed:{1}=manager "
                                           "session_changed:{0}=engineer session_upserted:{1} session_upserted:{0}",
                                           old_mgr, next));
    EXPECT_EQ(resent(), std::vector<int64_t>{old_mgr});
    EXPECT_TRUE(logged(log::Level::Info,
                       fmt::format("session-role: Manager row {} closed; row {} holds its conversation and takes the role",
                                   old_mgr, next)));
    // The address fixed by the first Manager leads to the successor.
    EXPECT_EQ((*manager_for_address(old_mgr))->id, next);
    EXPECT_FALSE(*manager_for_address(424242));
}

TEST_F(RegistryTest, NoHandOverAcrossMachinesOrProjects) {
    struct Case {
        const char* machine;
        const char* path;
    };
    for (const Case c : {Case{"mac2", "/p/x"}, Case{"local", "/p/other"}}) {
        const int64_t mgr = insert("m", "local", "/p/x");
        ASSERT_TRUE(set_session_role("m", "local", "manager"));
        const int64_t other = insert("o", c.machine, c.path);
        ASSERT_TRUE(set_agent_session_id_by_id(mgr, "claude", "conv"));
        ASSERT_TRUE(set_agent_session_id_by_id(other, "claude", "conv"));
        ASSERT_TRUE(mark_tmux_session_closed("m", "local"));
        EXPECT_EQ(load(mgr).role, "manager") << c.machine << c.path;
        EXPECT_EQ(load(other).role, "engineer");
        ASSERT_TRUE(mark_tmux_session_closed("o", c.machine));
    }
}

TEST_F(RegistryTest, ARowThatResumesAClosedManagersConversationTakesTheRole) {
    const int64_t old_mgr = insert("m", "local", "/p/x");
    ASSERT_TRUE(set_session_role("m", "local", "pm"));
    ASSERT_TRUE(set_agent_session_id_by_id(old_mgr, "claude", "c1"));
    ASSERT_TRUE(mark_tmux_session_closed("m", "local"));
    EXPECT_EQ(resent(), std::vector<int64_t>{old_mgr});
    const int64_t next = insert("m2", "local", "/p/x");
    clear_events();
    ASSERT_TRUE(set_agent_session_id_by_id(next, "claude", "c1"));
    EXPECT_EQ(load(next).role, "pm");
    EXPECT_EQ(load(old_mgr).role, "engineer");
    EXPECT_TRUE(logged(log::Level::Info,
                       fmt::format("session-role: row {} resumed the conversation of Manager row {}; the role moved with it",
                                   next, old_mgr)));
    EXPECT_EQ(events().size(), 4u);
    // The same conversation again changes nothing and moves nothing.
    clear_events();
    ASSERT_TRUE(set_agent_session_id_by_id(next, "claude", "c1"));
    EXPECT_TRUE(events().empty());
}

TEST_F(RegistryTest, ClosingLeavesRestingRowsAloneAndClearsPanes) {
    const int64_t rest = insert("r"), det = insert("d");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'resting' WHERE id = {}", rest));
    sql(fmt::format("UPDATE tmux_sessions SET status = 'detached', pane_id = '%3', window_id = '@1' WHERE id = {}", det));
    clear_events();
    ASSERT_TRUE(mark_tmux_session_closed_by_id(rest));
    EXPECT_EQ(load(rest).status, "resting");
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(mark_tmux_session_closed_by_id(det));
    auto row = load(det);
    EXPECT_EQ(row.status, "closed");
    EXPECT_FALSE(row.pane_id || row.window_id);
}

TEST_F(RegistryTest, TopLevelManagerStandsInForProjectsWithoutOne) {
    const auto home = m_home->data_dir() / "manager";
    const int64_t top = insert("brek", "local", home.string() + "//");
    ASSERT_TRUE(set_session_role("brek", "local", "manager"));
    const int64_t eng = insert("eng", "local", "/p/app");
    const auto top_project = *load(top).project_id;
    const auto app_project = *load(eng).project_id;
    EXPECT_EQ(**brek_project_id(), top_project);
    EXPECT_TRUE(is_manager_above_all(top));
    EXPECT_FALSE(load(top).display_name);  // the top-level Manager carries no project name
    EXPECT_EQ((*brek_manager())->id, top);
    EXPECT_EQ(manager_label(top_project), fmt::format("Brek (top-level Manager) P{}", top_project));
    EXPECT_EQ(manager_label(app_project), fmt::format("Manager P{}", app_project));

    auto eff = *effective_manager_of_project(app_project);
    ASSERT_TRUE(eff);
    EXPECT_EQ(eff->manager.id, top);
    EXPECT_EQ(eff->project_id, top_project);
    EXPECT_TRUE(eff->top_level_stands_in);

    // The top-level Manager may promote anyone; an engineer nobody.
    EXPECT_TRUE(may_promote_manager(top, eng));
    EXPECT_EQ(may_promote_manager(eng, top).error().message,
              fmt::format("only the project's Manager or the Manager above all projects can make a Manager; session {} "
                          "is not a Manager.",
                          eng));
    EXPECT_EQ(may_promote_manager(top, 999).error().message, "session 999 was not found");

    // Without its Manager, the top-level project has nobody to stand in.
    ASSERT_TRUE(mark_tmux_session_closed_by_id(top));
    EXPECT_FALSE(*effective_manager_of_project(top_project));
    EXPECT_FALSE(*effective_manager_of_project(app_project));
    sql(fmt::format("UPDATE tmux_sessions SET role = 'pm', status = 'active' WHERE id = {}", top));
    EXPECT_FALSE(is_manager_above_all(top));  // "pm" never counts as the Manager above all
}

TEST_F(RegistryTest, ProjectManagersPromoteOnlyInTheirOwnProject) {
    const int64_t mgr = insert("m", "local", "/p/a");
    ASSERT_TRUE(set_session_role("m", "local", "manager"));
    const int64_t mine = insert("e1", "local", "/p/a"), theirs = insert("e2", "local", "/p/b"), loose = insert("e3");
    EXPECT_TRUE(may_promote_manager(mgr, mine));
    EXPECT_EQ(may_promote_manager(mgr, theirs).error().message,
              fmt::format("session {} is not in your project, so you cannot make it its Manager.", theirs));
    EXPECT_FALSE(may_promote_manager(mgr, loose));
    EXPECT_EQ(*count_active_engineers(*load(mine).project_id), 1);
}

TEST_F(RegistryTest, CurrentManagerIsTheNewestOpenOneAndSkipsScheduledRuns) {
    const int64_t first = insert("m1", "local", "/p/a");
    const int64_t second = insert("m2", "local", "/p/a");
    const int64_t sched = insert("sched-42-run", "local", "/p/a");
    sql("UPDATE tmux_sessions SET role = 'manager'");
    const auto project = *load(first).project_id;
    EXPECT_EQ((*manager_of_project(project))->id, second);
    EXPECT_EQ(manager_project_of_row(load(second)), project);
    EXPECT_EQ(manager_project_of_row(load(first)), std::nullopt);
    EXPECT_EQ(manager_project_of_row(load(sched)), std::nullopt);
    // Replies to the current Manager go to the project; to an older Manager row, to the row.
    EXPECT_EQ(reply_to(second), (ReplyTo{ReplyTo::Project{project}}));
    EXPECT_EQ(reply_to(second).arg(), fmt::format("to_project_id={}", project));
    EXPECT_EQ(reply_to(second).label(), fmt::format("Manager P{}", project));
    EXPECT_EQ(reply_id(second), first);  // the project's address is its first Manager's id
    EXPECT_EQ(reply_id(first), first);
    EXPECT_EQ(reply_to(sched).arg(), fmt::format("to_session_id={}", sched));
    EXPECT_EQ(reply_to(sched).label(), fmt::format("session {}", sched));
}

TEST_F(RegistryTest, LiveDelegatorFollowsTheManagerAddress) {
    const int64_t mgr = insert("m", "local", "/p/a");
    ASSERT_TRUE(set_session_role("m", "local", "manager"));
    const int64_t eng = insert("e", "local", "/p/a");
    ASSERT_TRUE(set_delegated_by(eng, reply_id(mgr)));
    EXPECT_EQ((*live_delegator(eng))->id, mgr);
    // The Manager moves on to a new row: the address now leads there.
    const int64_t next = insert("m-next", "local", "/p/a");
    ASSERT_TRUE(set_agent_session_id_by_id(mgr, "claude", "c"));
    ASSERT_TRUE(set_agent_session_id_by_id(next, "claude", "c"));
    ASSERT_TRUE(mark_tmux_session_closed_by_id(mgr));
    EXPECT_EQ((*live_delegator(eng))->id, next);
    // A plain delegator that closed is gone; a session never delegates to itself.
    const int64_t plain = insert("p"), worker = insert("w");
    ASSERT_TRUE(set_delegated_by(worker, plain));
    EXPECT_EQ((*live_delegator(worker))->id, plain);
    ASSERT_TRUE(mark_tmux_session_closed_by_id(plain));
    EXPECT_FALSE(*live_delegator(worker));
    ASSERT_TRUE(set_delegated_by(worker, worker));
    auto ro = shared_ro();
    EXPECT_FALSE(*ro->query_int("SELECT delegated_by FROM tmux_sessions WHERE id = ?1", worker));
}

// ---- names ------------------------------------------------------------------

TEST_F(RegistryTest, NextTmuxNameFillsTheFirstGap) {
    struct Case {
        std::vector<std::string> held;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"api-2", "api-7"}, "api"},
        {{"api", "api-2", "api-4"}, "api-3"},
        {{"api", "api-x"}, "api-2"},
        {{"api", "+2", "API-3"}, "api-3"},  // "+2": a row named "api-+2", which only old files hold
    };
    for (const auto& c : cases) {
        sql("DELETE FROM tmux_sessions");
        for (const auto& n : c.held) {
            if (n == "+2")
                sql("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status) VALUES ('api-+2', 'local', 0, "
                    "'active')");
            else
                insert(n);
        }
        EXPECT_EQ(*next_tmux_name("local", "api"), c.expected) << c.expected;
    }
    sql("UPDATE tmux_sessions SET status = 'closed'");
    EXPECT_EQ(*next_tmux_name("local", "api"), "api");
    set_live({{"api", "$1", 1}});  // a live session that no row knows still holds its name
    EXPECT_EQ(*next_tmux_name("local", "api"), "api-2");
    EXPECT_EQ(*next_tmux_name("mac2", "api"), "api");
}

TEST_F(RegistryTest, NextTmuxNameRefusesWhatTmuxCouldNotTarget) {
    for (const std::string& bad : std::vector<std::string>{"sess:0", "", "%1", "x;touch /tmp/owned", "a\tb", "a b", std::string(65, 'a')}) {
        auto next = next_tmux_name("local", bad);
        EXPECT_FALSE(next) << bad << " gave " << next.value_or("");
    }
    // A free suffix that would make the name too long is no name either.
    insert(std::string(64, 'a'));
    EXPECT_FALSE(next_tmux_name("local", std::string(64, 'a')));
}

TEST_F(RegistryTest, ResumedRowReclaimsAFreeName) {
    const int64_t old_row = insert("fix-login-3");
    insert("fix-login-3");  // another open row holds the name now
    ASSERT_TRUE(update_tmux_status(old_row, "closed"));
    insert("fix-login");
    clear_events();
    auto name = revive_tmux_session(old_row);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, "fix-login-2");
    auto row = load(old_row);
    EXPECT_EQ(row.tmux_name, "fix-login-2");
    EXPECT_EQ(row.status, "active");
    EXPECT_TRUE(logged(log::Level::Info, fmt::format("claim_resume_name: row {} 'fix-login-3' is held by another "
                                                     "session; resuming as 'fix-login-2'",
                                                     old_row)));
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events()[0].kind, "session_upserted");
    EXPECT_EQ(revive_tmux_session(999).error().message, "no tmux_sessions row with id 999");
}

TEST_F(RegistryTest, ResumedRowKeepsItsNameWhenTheLiveSessionIsItsOwn) {
    const int64_t id = insert("fix-beta");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed', tmux_native_id = '$4', tmux_created_at = 500 WHERE id = {}", id));
    set_live({{"fix-beta", "$4", 500}});
    EXPECT_EQ(*revive_tmux_session(id), "fix-beta");
    // A live session of that name that is not the row's own: claim another name.
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed', tmux_native_id = NULL WHERE id = {}", id));
    EXPECT_EQ(*revive_tmux_session(id), "fix-beta-2");
    // A name of digits after a leading dash keeps itself as base.
    const int64_t odd = insert("-5");
    insert("-5");
    EXPECT_EQ(*claim_resume_name(odd, {}), "-5-2");
}

TEST_F(RegistryTest, ClaimingGivesUpWhenEveryCandidateIsTaken) {
    const int64_t id = insert("busy");
    auto r = claim_resume_name(id, [](const std::string&) { return std::optional<SessionIdentity>{{"$1", 1}}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("no free tmux name for row {} (base 'busy')", id));
    EXPECT_EQ(load(id).tmux_name, "busy");
}

TEST_F(RegistryTest, DisplayNameRules) {
    struct Case {
        const char* input;
        const char* result;  // the cleaned name or the message
    };
    const Case agent[] = {
        {"  Voice   pill-fix  ", "Voice pill-fix"},
        {"voice pill", "voice pill"},
        {"voice", "the name has 1 word(s); use 2 to 4 plain words, like \"voice pill fix\"."},
        {"a b c d e", "the name has 5 word(s); use 2 to 4 plain words, like \"voice pill fix\"."},
        {"fix -api", "\"-api\" is not a sayable word."},
        {"2024 12", "the name needs words, not only numbers."},
        {"fix [api]", "the name has '['. Use only letters, digits, spaces and hyphens: no brackets, quotes or symbols."},
        {"it's fine", "the name has '\\''. Use only letters, digits, spaces and hyphens: no brackets, quotes or symbols."},
        {"   ", "the name is empty. Use 2 to 4 plain words, like \"voice pill fix\"."},
        {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd", "the name is 43 characters; keep it to 40 or fewer."},
        {"café über", "café über"},
    };
    for (const auto& c : agent) {
        auto r = validate_agent_session_name(c.input);
        EXPECT_EQ(r ? *r : r.error().message, c.result) << c.input;
    }
    const Case delegate[] = {
        {"refactor", "refactor"},
        {"12345", "the name needs letters, not only numbers."},
        {"x!", "the name has '!'; use only letters, digits, spaces and hyphens."},
        {"", "the name must be 1 to 40 characters."},
    };
    for (const auto& c : delegate) {
        auto r = validate_delegate_session_name(c.input);
        EXPECT_EQ(r ? *r : r.error().message, c.result) << c.input;
    }
    EXPECT_EQ(spoken_name_key("Voice-Pill  fix"), "voice pill fix");
    EXPECT_EQ(spoken_name_key("voice_pill fix"), "voice pill fix");
    EXPECT_EQ(spoken_name_key("ÜBER_Café"), "über café");
}

TEST_F(RegistryTest, DisplayNamesAreUniqueInAProjectAndFollowTheirSource) {
    const int64_t seven = insert("s7", "local", "/p/a");
    const int64_t other = insert("s8", "local", "/p/a");
    const int64_t tmuxy = insert("voice_pill_fix", "local", "/p/b");
    const int64_t b_other = insert("s9", "local", "/p/b");
    ASSERT_TRUE(set_session_name(seven, "Voice Pill Fix", NameSource::Agent));
    auto clash = set_session_name(other, "voice-pill fix", NameSource::Manager);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, fmt::format("\"voice-pill fix\" is already used by session {} (\"Voice Pill Fix\") in "
                                                 "this project. Pick different words.",
                                                 seven));
    EXPECT_EQ(set_session_name(b_other, "voice pill fix", NameSource::Agent).error().message,
              fmt::format("\"voice pill fix\" is already used by session {} (\"voice_pill_fix\") in this project. Pick "
                          "different words.",
                          tmuxy));

    // Precedence: a Manager's name replaces an agent's; the agent cannot take it back.
    auto m = set_session_name(seven, "login flow", NameSource::Manager);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->changed);
    auto a = set_agent_session_name(seven, "my own name");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->changed);
    EXPECT_EQ(a->display_name, "login flow");
    EXPECT_EQ(load(seven).name_source, "manager");
    // Automatic naming never replaces a chosen name, but names an unnamed row.
    EXPECT_FALSE(*auto_rename_tmux_session(seven, "auto"));
    EXPECT_TRUE(*auto_rename_tmux_session(other, "auto"));
    EXPECT_EQ(load(other).display_name, "auto");
    // A project-sourced name is final.
    sql(fmt::format("UPDATE tmux_sessions SET name_source = 'project', display_name = 'shop' WHERE id = {}", other));
    EXPECT_FALSE(set_session_name(other, "new words", NameSource::Delegate)->changed);
    ASSERT_TRUE(update_tmux_status(b_other, "closed"));
    EXPECT_EQ(set_session_name(b_other, "late words", NameSource::Agent).error().message,
              fmt::format("session {} is closed", b_other));
    EXPECT_EQ(set_session_name(4242, "late words", NameSource::Agent).error().message, "session 4242 was not found");
}

TEST_F(RegistryTest, OnlyManagersRenameOthers) {
    const int64_t mgr = insert("m", "local", "/p/a");
    ASSERT_TRUE(set_session_role("m", "local", "manager"));
    const int64_t mine = insert("e1", "local", "/p/a"), theirs = insert("e2", "local", "/p/b");
    EXPECT_TRUE(may_rename_session(mine, mine));
    EXPECT_EQ(may_rename_session(mine, mgr).error().message,
              fmt::format("only a Manager can rename another session; session {} is not one. Name your own session by "
                          "leaving out target_session_id.",
                          mine));
    EXPECT_TRUE(may_rename_session(mgr, mine));
    EXPECT_EQ(may_rename_session(mgr, theirs).error().message,
              fmt::format("session {} is not in your project, so you cannot rename it.", theirs));
}

// ---- Managers' stores, chats and house rules --------------------------------

TEST_F(RegistryTest, ManagerMemoryKeepsOneEntryPerKeyAndCategory) {
    auto first = upsert_manager_memory("tone", "general", "warm");
    auto second = upsert_manager_memory("tone", "general", "dry");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    ASSERT_TRUE(upsert_manager_memory("other", "general", "x"));
    EXPECT_NE(*upsert_manager_memory("tone", "style", "terse"), *first);
    auto e = **get_manager_memory("tone", "general");
    EXPECT_EQ(e.value, "dry");
    EXPECT_LE(e.created_at, e.updated_at);
    EXPECT_TRUE(*delete_manager_memory("tone", "style"));
    EXPECT_FALSE(*delete_manager_memory("tone", "style"));
    EXPECT_TRUE(*get_manager_memory("tone", "general"));
    EXPECT_EQ(list_all_manager_memory()->size(), 2u);
}

TEST_F(RegistryTest, ManagerTasksAndConversations) {
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(insert_manager_task(fmt::format("t{}", i), std::nullopt, std::nullopt, std::nullopt,
                                        i == 2 ? "scheduled" : "pending", std::nullopt));
    sql("UPDATE operator_tasks SET created_at = id");
    auto latest = *list_manager_tasks(std::nullopt, 5);
    ASSERT_EQ(latest.size(), 5u);
    EXPECT_EQ(latest[0].title, "t7");
    EXPECT_EQ(list_manager_tasks(std::string("scheduled"), 5)->size(), 1u);

    const int64_t task = *insert_manager_task("due", std::nullopt, std::nullopt, "op", "scheduled", unix_timestamp() - 1);
    EXPECT_EQ(due_manager_tasks()->size(), 1u);
    ASSERT_TRUE(update_manager_task(task, "complete", std::nullopt, "done"));
    sql(fmt::format("UPDATE operator_tasks SET completed_at = 5 WHERE id = {}", task));
    ASSERT_TRUE(update_manager_task(task, "running", std::nullopt, std::nullopt));
    auto t = (*list_manager_tasks(std::string("running"), 1))[0];
    EXPECT_EQ(t.completed_at, 5.0);
    EXPECT_EQ(t.result_summary, "done");
    EXPECT_EQ(t.operator_name, "op");
    ASSERT_TRUE(update_manager_task(task, "failed", std::nullopt, std::nullopt));
    EXPECT_GT(*(*list_manager_tasks(std::string("failed"), 1))[0].completed_at, 5.0);

    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(insert_manager_conversation("user", fmt::format("line {}", i)));
    auto tail = *list_manager_conversations(3);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0].content, "line 8");
    EXPECT_EQ(tail[2].content, "line 10");
    ASSERT_TRUE(insert_manager_conversation("user", "by phone", std::nullopt, std::nullopt, std::nullopt, "+1555"));
    EXPECT_EQ(list_manager_conversations_by_phone("+1555", 5)->size(), 1u);
    EXPECT_EQ(*prune_manager_conversations_keep_latest(0), 11);
}

TEST_F(RegistryTest, ChatMessagesComeNewestFirstAndRemberTheirRoute) {
    ASSERT_TRUE(insert_chat_message({"c1", "Chat", "in", "ann", "late", std::nullopt, 200.0, "proj-a", "asked"}));
    ASSERT_TRUE(insert_chat_message({"c1", "Chat", "in", "ann", "early", std::nullopt, 100.0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(insert_chat_message({"c1", "Chat", "out", std::nullopt, "later", std::nullopt, 300.0, std::nullopt, std::nullopt}));
    auto msgs = *chat_messages_recent("c1", 10);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text, "later");
    EXPECT_EQ(msgs[2].text, "early");
    EXPECT_EQ(*chat_current_project("c1"), "proj-a");
    EXPECT_FALSE(*chat_current_project("nobody"));
    const double before = unix_timestamp();
    ASSERT_TRUE(insert_chat_message({"c2", std::nullopt, "in", std::nullopt, "now", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_GE((*chat_messages_recent("c2", 1))[0].ts, before);
}

TEST_F(RegistryTest, HouseRulesAreStoredListedChangedAndRemoved) {
    const int64_t id = *add_house_rule("deploy", "never deploy on Friday", {"project", 4, "app", std::nullopt}, "");
    const int64_t off = *add_house_rule("x", "off rule", {"system", std::nullopt, std::nullopt, std::nullopt}, "");
    sql(fmt::format("UPDATE house_rules SET enabled = 0 WHERE id = {}", off));
    auto all = *list_house_rules(RuleFilter::All);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].enabled);
    EXPECT_EQ(all[1].project_id, 4);
    EXPECT_EQ(all[1].project_name, "app");
    EXPECT_EQ(all[1].source, "user");
    EXPECT_FALSE(all[1].updated_at);
    EXPECT_EQ(list_house_rules(RuleFilter::EnabledOnly)->size(), 1u);

    EXPECT_TRUE(*update_house_rule(id, std::nullopt, HouseRuleScope{"agent", std::nullopt, std::nullopt, "s7"}));
    auto r = (*list_house_rules(RuleFilter::EnabledOnly))[0];
    EXPECT_EQ(r.rule_text, "never deploy on Friday");
    EXPECT_EQ(r.scope_target, "s7");
    EXPECT_TRUE(r.updated_at);
    EXPECT_TRUE(*update_house_rule(id, std::string("no Friday deploys"), std::nullopt));
    EXPECT_EQ((*list_house_rules(RuleFilter::EnabledOnly))[0].scope, "agent");
    EXPECT_FALSE(*update_house_rule(id, std::nullopt, std::nullopt));
    EXPECT_FALSE(*update_house_rule(999, std::string("x"), std::nullopt));
    EXPECT_TRUE(*remove_house_rule(id));
    EXPECT_FALSE(*remove_house_rule(id));
}

// ---- concurrency ------------------------------------------------------------

TEST_F(RegistryTest, ConcurrentWritersAnnounceEveryChangeInNumberOrder) {
    constexpr int kThreads = 6, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                auto id = insert_tmux_session(fmt::format("w{}-{}", t, i), "local", std::nullopt, "/p/shared");
                ASSERT_TRUE(id) << id.error().message;
                ASSERT_TRUE(update_tmux_status(*id, "detached"));
            }
        });
    for (auto& t : threads) t.join();
    auto ev = events();
    ASSERT_EQ(ev.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 1; i < ev.size(); ++i) ASSERT_EQ(ev[i].seq, ev[i - 1].seq + 1);
    EXPECT_EQ(list_tmux_sessions()->size(), static_cast<size_t>(kThreads * kEach));
    auto ro = shared_ro();
    EXPECT_EQ(**ro->query_int("SELECT COUNT(*) FROM projects"), 1);
}
