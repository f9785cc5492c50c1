#include "registry_fixture.h"
#include "tmux_link/bindings.h"
#include "session_log/records.h"

#include <chrono>

using namespace brek;
using namespace brek::session_log;
using namespace brek::tmux_link;
using brek::testing::RegistryTest;

namespace {

int64_t row(const std::string& name, const std::string& status, const std::string& extra_cols = "",
            const std::string& extra_vals = "") {
    auto conn = memory_db();
    EXPECT_TRUE(conn->exec("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status" + extra_cols +
                           ") VALUES ('" + name + "', 'local', 1, '" + status + "'" + extra_vals + ")"));
    return conn->last_insert_rowid();
}

std::string pane_of(int64_t id) {
    return shared_ro()->query_text("SELECT pane_id FROM tmux_sessions WHERE id = ?1", id)->value_or("-");
}

process::Deadline soon() { return process::Deadline::after(std::chrono::seconds(5)); }

const tmux::PaneBinding kBinding{"$3", 300, "%5", "@2"};

}  // namespace

TEST_F(RegistryTest, VerifiedBindingsWriteOnlyWhileTheRowStillIsTheSession) {
    const int64_t id = row("api", "detached");
    clear_events();
    ASSERT_TRUE(set_verified_pane_binding(id, "api", "local", std::nullopt, kBinding, soon()));
    EXPECT_EQ(pane_of(id), "%5");
    EXPECT_EQ(events().size(), 1u);
    // The same binding again changes nothing and announces nothing.
    clear_events();
    ASSERT_TRUE(set_verified_pane_binding(id, "api", "local", std::nullopt, kBinding, soon()));
    EXPECT_TRUE(events().empty());

    // Role mismatch (a null role counts as engineer), wrong name, resting row: refused, row untouched.
    const auto refused = "binding target closed, moved, or changed role";
    EXPECT_EQ(set_verified_pane_binding(id, "api", "local", std::string("manager"), kBinding, soon()).error().message,
              refused);
    EXPECT_EQ(set_verified_pane_binding(id, "web", "local", std::nullopt, kBinding, soon()).error().message, refused);
    sql("UPDATE tmux_sessions SET status = 'resting', pane_id = NULL, window_id = NULL WHERE id = " + std::to_string(id));
    EXPECT_EQ(set_verified_pane_binding(id, "api", "local", std::nullopt, kBinding, soon()).error().message, refused);
    EXPECT_EQ(pane_of(id), "-");
    // Reviving makes it active and binds it.
    ASSERT_TRUE(revive_verified_pane_binding(id, "api", "local", std::string("engineer"), kBinding, soon()));
    EXPECT_EQ(load_session(id)->value().status, "active");
    EXPECT_EQ(pane_of(id), "%5");

    // Invalid forms and expired deadlines.
    for (const auto& bad : {tmux::PaneBinding{"$3", 300, "%", "@2"}, tmux::PaneBinding{"$3", 0, "%5", "@2"},
                            tmux::PaneBinding{"$3", 300, "%5", "@" + std::string(21, '1')}})
        EXPECT_EQ(set_verified_pane_binding(id, "api", "local", std::nullopt, bad, soon()).error().message,
                  "invalid verified binding");
    const auto past = process::Deadline::after(std::chrono::seconds(0));
    EXPECT_EQ(set_verified_pane_binding(id, "api", "local", std::nullopt, kBinding, past).error().message,
              "binding deadline exceeded before persistence");
    EXPECT_EQ(revive_verified_pane_binding(id, "api", "local", std::nullopt, kBinding, past).error().message,
              "binding deadline exceeded before resume persistence");
}

TEST_F(RegistryTest, APaneIsTakenFromStaleHoldersButNotFromALiveOne) {
    const int64_t closed = row("old", "detached", ", pane_id, window_id", ", '%5', '@1'");
    const int64_t target = row("api", "detached");
    // Plain way: a non-active holder without a matching creation time loses the pane.
    ASSERT_TRUE(set_pane_binding(target, "%5", "@2"));
    EXPECT_EQ(pane_of(closed), "-");
    EXPECT_EQ(pane_of(target), "%5");
    // Held by an active row of another name: the plain way fails, the verified way takes it.
    const int64_t other = row("web", "detached");
    sql("UPDATE tmux_sessions SET status = 'active' WHERE id = " + std::to_string(target));
    EXPECT_FALSE(set_pane_binding(other, "%5", "@2"));
    ASSERT_TRUE(set_verified_pane_binding(other, "web", "local", std::nullopt, kBinding, soon()));
    EXPECT_EQ(pane_of(other), "%5");
    EXPECT_EQ(pane_of(target), "-");
    // Held by an active row of the same name: the verified way rolls back.
    const int64_t twin = row("web", "detached");
    sql("UPDATE tmux_sessions SET status = 'active' WHERE id = " + std::to_string(other));
    auto r = set_verified_pane_binding(twin, "web", "local", std::nullopt, {"$9", 900, "%5", "@2"}, soon());
    EXPECT_FALSE(r);
    EXPECT_EQ(pane_of(other), "%5");
    EXPECT_FALSE(shared_ro()->query_text("SELECT tmux_native_id FROM tmux_sessions WHERE id = ?1", twin)->has_value());

    ASSERT_TRUE(set_session_native_id(twin, "$9", std::nullopt));
    ASSERT_TRUE(set_session_native_id(twin, "$10", 77));
    ASSERT_TRUE(set_session_native_id(twin, "$11", std::nullopt));
    EXPECT_EQ(*shared_ro()->query_int("SELECT tmux_created_at FROM tmux_sessions WHERE id = ?1", twin), 77);
}

TEST_F(RegistryTest, StaleBindingsNeedingBindingsAndActivation) {
    const int64_t a = row("a", "active", ", pane_id", ", '%1'");
    const int64_t b = row("b", "active", ", pane_id", ", '%2'");
    const int64_t c = row("c", "active");
    EXPECT_EQ(*clear_stale_pane_bindings("local", {}), 0);  // an empty answer from tmux clears nothing
    EXPECT_EQ(*clear_stale_pane_bindings("local", {{"%1", "a"}, {"%2", "someone-else"}}), 1);
    EXPECT_EQ(pane_of(a), "%1");
    EXPECT_EQ(pane_of(b), "-");
    auto needing = sessions_needing_pane_binding("local");
    ASSERT_TRUE(needing);
    EXPECT_EQ(needing->size(), 2u);
    (void)c;

    const int64_t closed = row("reopen-me", "closed");
    EXPECT_EQ(*activate_pane_session("reopen-me", "local"), closed);
    EXPECT_EQ(load_session(closed)->value().status, "active");
    auto fresh = activate_pane_session("brand-new", "mac2");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(load_session(*fresh)->value().project_name, "brand-new");
    EXPECT_EQ(activate_pane_session("bad name", "local").error().message,
              "refusing to activate session with invalid name \"bad name\"");

    for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"$12", true}, {"$", false}, {"12", false}, {"$1a", false}, {"", false}})
        EXPECT_EQ(is_valid_tmux_native_id(text), ok) << text;
}
