#include "registry_fixture.h"
#include "tmux_link/mesh_rows.h"
#include "session_log/records.h"

using namespace brek;
using namespace brek::session_log;
using namespace brek::tmux_link;
using brek::testing::RegistryTest;

TEST_F(RegistryTest, MeshRegistrationsReuseOpenRowsAndKeepManagers) {
    auto first = register_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "engineer");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*register_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "engineer"), *first);
    // Detached comes back; closed is ignored.
    ASSERT_TRUE(unregister_mesh_session("w1"));
    EXPECT_EQ(load_session(*first)->value().status, "detached");
    EXPECT_EQ(*register_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "manager"), *first);
    EXPECT_EQ(load_session(*first)->value().role, "manager");
    EXPECT_EQ(*register_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "engineer"), *first);
    EXPECT_EQ(load_session(*first)->value().role, "manager");
    sql("UPDATE tmux_sessions SET status = 'closed' WHERE id = " + std::to_string(*first));
    auto again = register_mesh_session("w1", "mac2", std::string("proj"), std::string("/src/proj"), "engineer");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    EXPECT_EQ(load_session(*again)->value().project_path, "/src/proj");
    // Always a new row.
    EXPECT_NE(*register_new_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "engineer"), *again);

    for (const std::string& bad : std::vector<std::string>{"My Agent", "", std::string(65, 'a')})
        EXPECT_EQ(register_mesh_session(bad, "mac2", std::nullopt, std::nullopt, "engineer").error().message,
                  "refusing to register mesh session with invalid name \"" + bad + "\"");
    EXPECT_TRUE(register_mesh_session("api-worker_2.b", "mac2", std::nullopt, std::nullopt, "pm"));
    EXPECT_EQ(register_mesh_session("x", "mac2", std::nullopt, std::nullopt, "Engineer").error().message,
              "unsupported session role: Engineer");
    EXPECT_EQ(register_new_mesh_session("x y", "mac2", std::nullopt, std::nullopt, "Boss").error().message,
              "unsupported session role: Boss");
}

TEST_F(RegistryTest, UnregisterDetachesActiveRowsEverywhereAndMeshEventsAreRecorded) {
    const int64_t a = *register_mesh_session("w1", "mac2", std::nullopt, std::nullopt, "engineer");
    const int64_t b = *register_mesh_session("w1", "local", std::nullopt, std::nullopt, "engineer");
    const int64_t c = *register_mesh_session("w1", "mac3", std::nullopt, std::nullopt, "engineer");
    sql("UPDATE tmux_sessions SET status = 'closed' WHERE id = " + std::to_string(c));
    clear_events();
    ASSERT_TRUE(unregister_mesh_session("w1"));
    EXPECT_EQ(load_session(a)->value().status, "detached");
    EXPECT_EQ(load_session(b)->value().status, "detached");
    EXPECT_EQ(load_session(c)->value().status, "closed");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.kind, "session_changed");
        EXPECT_EQ(e.payload["status"], "detached");
    }

    ASSERT_TRUE(record_mesh_event("w1", "mac2", "in", "hub", "phone", "hello"));
    ASSERT_TRUE(record_mesh_event("w1", "mac2", "out", "hub", "", "bye"));
    EXPECT_EQ(record_mesh_event("w1", "mac2", "IN", "hub", "", "x").error().message, "invalid direction: IN");
    auto kinds = shared_ro()->query_text("SELECT group_concat(kind || ':' || peer || ':' || content, ',') FROM "
                                         "conversation_events ORDER BY id");
    EXPECT_EQ(**kinds, "mesh_in:phone:hello,mesh_out::bye");
}
