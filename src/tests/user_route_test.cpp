#include "registry_fixture.h"
#include "session_log/db.h"
#include "session_log/delegation.h"
#include "session_log/records.h"
#include "user_route/user_route.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using namespace brek;
using namespace brek::user_route;
using brek::testing::RegistryTest;

namespace {

class UserRouteTest : public RegistryTest {
protected:
    int64_t session(const std::string& name, const std::string& path, const std::string& role = "engineer",
                    double created = 1000) {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, path);
        EXPECT_TRUE(id) << id.error().message;
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}', created_at = {} WHERE id = {}", role, created, *id));
        return *id;
    }
    TmuxSessionRecord row(int64_t id) { return **session_log::load_session(id); }
    int64_t target_of(const UserRoute& r) { return r.target() ? r.target()->id : 0; }
};

TmuxSessionRecord plain(int64_t id, std::string role, std::string status = "active") {
    TmuxSessionRecord r;
    r.id = id;
    r.role = std::move(role);
    r.status = std::move(status);
    r.tmux_name = fmt::format("s{}", id);
    return r;
}

}  // namespace

TEST(UserRouteRule, DelegatorThenManagerThenUser) {
    struct Case {
        const char* what;
        std::optional<TmuxSessionRecord> sender, delegator, manager;
        int64_t to;  // 0: the user
    } cases[] = {
        {"no sender", std::nullopt, plain(2, "engineer"), plain(3, "pm"), 0},
        {"manager with blanks is a Manager here", plain(1, " manager "), plain(2, "engineer"), plain(3, "pm"), 0},
        {"open delegator", plain(1, "engineer"), plain(2, "engineer"), plain(3, "pm"), 2},
        {"closed delegator falls to the Manager", plain(1, "engineer"), plain(2, "engineer", "closed"), plain(3, "pm"), 3},
        {"the sender is its own Manager", plain(1, "engineer"), std::nullopt, plain(1, "engineer"), 0},
        {"closed Manager", plain(1, "engineer"), std::nullopt, plain(3, "pm", "closed"), 0},
    };
    for (const auto& c : cases) {
        auto r = route_with(c.sender, c.delegator, c.manager);
        EXPECT_EQ(r.target() ? r.target()->id : 0, c.to) << c.what;
    }
}

TEST(UserRouteText, CardsAndReplies) {
    EXPECT_EQ(card_body("notify_user", "Build done", "Build done: all green"), "[notify_user] Build done: all green");
    EXPECT_EQ(card_body("notify_user", " Build done ", "all green"), "[notify_user] Build done: all green");
    EXPECT_EQ(card_body("notify_user", "Build done", "  "), "[notify_user] Build done");
    EXPECT_EQ(card_body("notify_user", "", "all green"), "[notify_user] all green");

    EXPECT_EQ(routed_reply({UserRoute::User{}}, "notify_user", 0).dump(), R"({"status":"user"})");
    auto m = plain(9, "pm");
    m.tmux_name = "boss";
    EXPECT_EQ(routed_reply({UserRoute::Manager{m}}, "notify_user", 41).dump(),
              R"({"inbox_id":41,"note":"Only Managers reach the user. This went to your Manager, session 9 (boss), as )"
              R"(a message. It decides or asks the user; its answer comes back to you by converse.","status":)"
              R"("routed_to_manager","to":"boss","to_session_id":9,"tool":"notify_user"})");
    auto d = routed_reply({UserRoute::Delegator{m}}, "speak", 1);
    EXPECT_NE(d["note"].get<std::string>().find("your delegator"), std::string::npos);
}

TEST_F(UserRouteTest, RequestsGoToTheLiveDelegatorOrTheProjectsOrTopLevelManager) {
    const int64_t top = session("brek", (m_dir / "data/BrekTerminal/manager").string(), "manager", 50);
    const int64_t mgr = session("boss", "/work/shop", "pm", 100);
    const int64_t eng = session("eng", "/work/shop");
    const int64_t lead = session("lead", "/work/shop");
    const int64_t loner = session("loner", "/work/other");

    EXPECT_EQ(target_of(route_for(row(eng))), mgr);
    ASSERT_TRUE(session_log::set_delegated_by(eng, lead));
    EXPECT_EQ(target_of(route_for(row(eng))), lead);
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", lead));
    EXPECT_EQ(target_of(route_for(row(eng))), mgr);
    EXPECT_EQ(target_of(route_for(row(loner))), top);
    EXPECT_TRUE(route_for(row(mgr)).is_user());
    // A sender that is its project's current Manager under the role "engineer" ends at the user.
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id IN ({}, {})", mgr, top));
    EXPECT_TRUE(route_for(row(eng)).is_user());
}

TEST_F(UserRouteTest, SenderIsFoundByProvenIdOrByAUniqueName) {
    const int64_t eng = session("eng", "/work/shop");
    EXPECT_EQ(sender_record(eng, "ignored", std::nullopt)->id, eng);
    EXPECT_EQ(sender_record(std::nullopt, " eng ", std::string("  "))->id, eng);
    EXPECT_FALSE(sender_record(std::nullopt, "unknown", std::nullopt));
    EXPECT_FALSE(sender_record(std::nullopt, "eng", std::string("mac2")));
    EXPECT_FALSE(sender_record(424242, "eng", std::nullopt));
}

TEST_F(UserRouteTest, CardGoesIntoTheTargetsInboxFromTheSender) {
    const int64_t mgr = session("boss", "/work/shop", "pm", 100);
    const int64_t eng = session("eng", "/work/shop");
    auto id = send_card(row(eng), row(mgr), card_body("notify_user", "Build", "done"));
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_EQ(sent().size(), 1u);
    const auto& m = sent()[0];
    EXPECT_EQ(m.from_session, "eng");
    EXPECT_EQ(m.to_session, "boss");
    EXPECT_EQ(m.kind, "message");
    EXPECT_EQ(m.from_session_id, eng);
    EXPECT_EQ(m.to_session_id, mgr);

    agent_inbox::set_backend({[](const agent_inbox::Message&) -> Result<int64_t> { return fail("disk full"); }, {}});
    EXPECT_EQ(send_card(row(eng), row(mgr), "x").error().message,
              fmt::format("could not deliver to session {} (boss): disk full", mgr));
}
