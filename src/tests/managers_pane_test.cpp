// The Managers' notices end to end: stored in the real inbox with their
// delivery jobs and typed into a fake agent's pane on a private tmux server.

#include "manager_handover/manager_handover.h"
#include "session_log/manager_watch.h"
#include "tests/delivery_fixture.h"

#include <fmt/format.h>

using namespace brek;
using brek::test::DeliveryTest;

namespace {

class ManagersInPanes : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) "
            "VALUES (5, 'local', 'shop', '/work/shop', 0, 0)");
    }
    void TearDown() override {
        manager_handover::detail::wait_idle();
        DeliveryTest::TearDown();
    }
    void join(int64_t id, const std::string& role, double created) {
        sql(fmt::format("UPDATE tmux_sessions SET project_id = 5, role = '{}', created_at = {} WHERE id = {}", role,
                        created, id));
    }
    // Drains the session's due messages; true when its transcript then holds `text`.
    bool reaches(int64_t session, const std::string& text) {
        for (int i = 0; i < 20; ++i) {
            auto r = agent_delivery::drain_one(session, "local");
            if (!r || !*r) break;
        }
        return transcript(session).find(text) != std::string::npos;
    }
};

}  // namespace

TEST_F(ManagersInPanes, StartNoticeAndHandoverRequestReachTheManagersPanes) {
    const int64_t boss = add_agent("boss");
    join(boss, "manager", 100);
    const int64_t eng = add_row("eng", "$93");
    join(eng, "engineer", 200);

    ASSERT_TRUE(session_log::manager_watch::on_agent_started(eng, std::nullopt, true, "claude", "fix the build", {}));
    EXPECT_TRUE(reaches(boss, fmt::format("A new claude agent, #{} eng, was started in project", eng)));

    const int64_t fresh = add_agent("fresh");
    join(fresh, "manager", 300);
    join(boss, "engineer", 100);  // stepped down
    manager_handover::register_handover(fresh, {boss}, "shop");
    manager_handover::on_tool_call(true, fresh);
    manager_handover::detail::wait_idle();
    EXPECT_TRUE(reaches(fresh, fmt::format("Close the old Manager yourself (session {})", boss)));
}
