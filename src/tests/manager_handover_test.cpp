#include "close_guard/close_guard.h"
#include "manager_handover/manager_handover.h"
#include "registry_fixture.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

using namespace brek;
using namespace brek::manager_handover;
using brek::testing::RegistryTest;

TEST(PendingHandovers, RegisterKeepsRealOldIdsAndExpiresAtThirtyMinutes) {
    const auto t0 = Clock::now();
    Pending p;
    p.register_handover(5, {0, -3, 5}, "shop", t0);
    EXPECT_EQ(p.size(), 0u);
    p.register_with_remote(5, {0, -3}, RemotePredecessor{"mac2", "boss", 9}, "shop", t0);
    ASSERT_EQ(p.size(), 1u);
    p.register_handover(0, {3}, "shop", t0);
    EXPECT_EQ(p.size(), 1u);
    auto taken = p.take_due(5, t0 + std::chrono::seconds(1799));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->old_ids.empty());
    EXPECT_EQ(taken->remote->machine, "mac2");
    EXPECT_FALSE(p.take_due(5, t0 + std::chrono::seconds(1799)));  // the second call finds nothing

    p.register_handover(6, {2, 6, 3}, "shop", t0);
    p.register_handover(7, {2}, "shop", t0 + std::chrono::seconds(1000));
    EXPECT_FALSE(p.take_due(6, t0 + std::chrono::seconds(1800)));  // dropped unseen
    EXPECT_EQ(p.size(), 1u);
    auto seven = p.take_due(7, t0 + std::chrono::seconds(1800));
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->old_ids, std::vector<int64_t>{2});
}

TEST(HandoverTexts, RequestsAndLines) {
    EXPECT_EQ(close_request("shop", std::nullopt, {12, 15}),
              "[brek-system] You are now the Manager for \"shop\". Close the old Manager yourself (session 12, 15): read "
              "anything you still need from it with `session_history`, then call `close_session session_id:12`, then "
              "`close_session session_id:15`. Brek does not close it for you.");
    const RemotePredecessor r{"mac2", "boss", 9};
    EXPECT_EQ(handover_request("shop", std::nullopt, {}, r),
              "[brek-system] You are now the Manager for \"shop\". The Manager you replace runs on mac2: 'boss', session "
              "9 in mac2's Brek (ids differ between Macs, so 9 means nothing here). Brek on mac2 stood it down. To ask it "
              "anything, `converse session:\"relay:mac2/9\"`. It cannot be closed from this Mac.");
    EXPECT_EQ(handover_line(20, "shop", {12, 15}),
              "New Manager (session 20) took over \"shop\"; it will close the old Manager (session 12, 15) itself. Its "
              "history stays searchable.");
    EXPECT_EQ(remote_handover_line(20, "shop", r),
              "New Manager (session 20) took over \"shop\" from 'boss' on mac2; it was stood down there. Its history "
              "stays searchable.");
    EXPECT_EQ(beat_headline(OldManager{3, "boss:local"}, 20, "2026-12-18 02:00 UTC"),
              "Manager handover: session 3 to 20, 2026-12-18 02:00 UTC");
    EXPECT_EQ(beat_headline(std::nullopt, 20, "t"), "Manager handover: new Manager session 20, t");
}

namespace {

class Handover : public RegistryTest {
protected:
    struct Notice {
        std::string sender, kind, title, body, key;
    };
    void SetUp() override {
        RegistryTest::SetUp();
        close_guard::detail::forget_all();
        install({});
    }
    void TearDown() override {
        detail::wait_idle();
        detail::forget_pending();
        set_services({});
        close_guard::detail::forget_all();
        RegistryTest::TearDown();
    }
    // Services with a voice held by `holder` and a move that fails with `move_fails`.
    void install(std::optional<int64_t> holder, std::optional<std::string> move_fails = std::nullopt) {
        Services s;
        s.voice_held_by = [holder](int64_t id) { return holder && *holder == id; };
        s.move_voice = [this, move_fails](int64_t from, int64_t to) {
            std::lock_guard lock(m_mutex);
            m_moves.push_back({from, to});
            return move_fails;
        };
        s.notify_user = [this](const std::string& sender, const std::string& kind, const std::string& title,
                               const std::string& body, const std::string& key) {
            std::lock_guard lock(m_mutex);
            m_notices.push_back({sender, kind, title, body, key});
        };
        s.append_beat = [this](sql::Connection& conn, int64_t project, const std::optional<std::string>& author,
                               const std::string& headline, const std::string& body, const std::string& tag,
                               std::optional<int64_t> session) -> Result<int64_t> {
            BREK_TRY_VOID(conn.exec("SELECT 1"));  // the held shared connection is usable
            std::lock_guard lock(m_mutex);
            m_beats.push_back(fmt::format("P{} {} | {} | {} | {} | {}", project, author.value_or("-"), headline, body,
                                          tag, session.value_or(0)));
            return static_cast<int64_t>(m_beats.size());
        };
        set_services(std::move(s));
    }
    int64_t session(const std::string& name, const std::string& role = "manager") {
        auto id = session_log::insert_tmux_session(name, "local", std::nullopt, "/work/shop");
        EXPECT_TRUE(id) << id.error().message;
        sql(fmt::format("UPDATE tmux_sessions SET role = '{}' WHERE id = {}", role, *id));
        return *id;
    }
    void call(int64_t caller) {
        on_tool_call(true, caller);
        detail::wait_idle();
    }
    std::vector<agent_inbox::Message> to(int64_t id) {
        std::vector<agent_inbox::Message> out;
        for (auto& m : sent())
            if (m.to_session_id == id) out.push_back(m);
        return out;
    }

    std::mutex m_mutex;
    std::vector<std::pair<int64_t, int64_t>> m_moves;
    std::vector<Notice> m_notices;
    std::vector<std::string> m_beats;
};

}  // namespace

TEST_F(Handover, FirstToolCallOfTheNewManagerAsksItToCloseTheOldOnesAndTellsTheUser) {
    const int64_t old_a = session("old-a", "engineer");  // stepped down
    const int64_t old_b = session("old-b", "pm");
    const int64_t again = session("again", "manager");   // a Manager again: not asked
    const int64_t gone = session("gone", "engineer");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", gone));
    const int64_t fresh = session("fresh", "manager");
    register_handover(fresh, {old_a, old_b, again, gone}, "shop");

    on_tool_call(false, fresh);
    on_tool_call(true, 0);
    call(old_a);  // another session's call takes nothing
    EXPECT_EQ(detail::pending_count(), 1u);
    call(fresh);
    call(fresh);  // the second call finds nothing pending

    const auto msgs = to(fresh);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].meta, fmt::format("{{\"close_sessions\":[{},{}]}}", old_a, old_b));
    EXPECT_EQ(msgs[0].kind, "system_nudge");
    EXPECT_NE(msgs[0].body.find(fmt::format("(session {}, {})", old_a, old_b)), std::string::npos);
    EXPECT_NE(msgs[0].body.find(fmt::format("`close_session session_id:{}`, then `close_session session_id:{}`", old_a,
                                            old_b)),
              std::string::npos);
    EXPECT_TRUE(close_guard::handover_allowed(fresh, old_a, close_guard::now()));
    EXPECT_FALSE(close_guard::handover_allowed(fresh, again, close_guard::now()));
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].sender, "fresh");
    EXPECT_EQ(m_notices[0].title, "Manager handed over");
    EXPECT_EQ(m_notices[0].body, handover_line(fresh, "shop", {old_a, old_b}));
    EXPECT_EQ(m_notices[0].key, fmt::format("brek.manager_handover.{}", fresh));
    EXPECT_TRUE(logged_containing(fmt::format("handover: {} is a Manager again; not asking to close it", again)));
    EXPECT_TRUE(m_moves.empty());
}

TEST_F(Handover, VoiceThatWillNotMoveStopsTheHandoverBeforeAnythingIsClosed) {
    const int64_t old = session("old", "engineer");
    const int64_t fresh = session("fresh");
    install(old, "the voice did not reach the new session within 3 s");
    register_handover(fresh, {old}, "shop");
    call(fresh);
    EXPECT_EQ(m_moves, (std::vector<std::pair<int64_t, int64_t>>{{old, fresh}}));
    EXPECT_TRUE(to(fresh).empty());
    EXPECT_FALSE(close_guard::handover_allowed(fresh, old, close_guard::now()));
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].key, fmt::format("brek.manager_handover.voice.{}", fresh));

    // Moved: the finish goes on.
    install(old);
    register_handover(fresh, {old}, "shop");
    call(fresh);
    EXPECT_EQ(to(fresh).size(), 1u);
    EXPECT_EQ(m_notices.size(), 2u);
}

TEST_F(Handover, NothingToCloseIsSilentAndARemotePredecessorIsNamed) {
    const int64_t closed = session("closed", "engineer");
    sql(fmt::format("UPDATE tmux_sessions SET status = 'closed' WHERE id = {}", closed));
    const int64_t fresh = session("fresh");
    register_handover(fresh, {closed}, "shop");
    call(fresh);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(m_notices.empty());

    register_with_remote(fresh, {}, RemotePredecessor{"mac2", "boss", 9}, "shop");
    call(fresh);
    ASSERT_EQ(to(fresh).size(), 1u);
    EXPECT_EQ(to(fresh)[0].meta, std::nullopt);
    EXPECT_NE(to(fresh)[0].body.find("relay:mac2/9"), std::string::npos);
    EXPECT_EQ(to(fresh)[0].body.find("close_session"), std::string::npos);
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].body, remote_handover_line(fresh, "shop", RemotePredecessor{"mac2", "boss", 9}));
}

TEST_F(Handover, AddressSentenceOnlyWithAProjectAndTopLevelNamedAsBrek) {
    const int64_t top = *session_log::insert_tmux_session("brek", "local", std::nullopt,
                                                          (m_dir / "data/BrekTerminal/manager").string());
    auto c = session_log::memory_db();
    const int64_t top_project = **c->query_int("SELECT project_id FROM tmux_sessions WHERE id = ?1", top);
    EXPECT_EQ(handover_request("Brek", top_project, {}, std::nullopt),
              fmt::format("[brek-system] You are now the Manager for \"Brek\". Agents reach you as Brek (top-level "
                          "Manager) P{0} (to_project_id {0}).",
                          top_project));
    EXPECT_EQ(handover_request("shop", top_project + 100, {}, std::nullopt),
              fmt::format("[brek-system] You are now the Manager for \"shop\". Agents reach you as Manager P{0} "
                          "(to_project_id {0}).",
                          top_project + 100));
}

TEST_F(Handover, BeatGoesThroughTheJournalOnTheSharedConnection) {
    auto id = record_beat(4, OldManager{3, "boss:local"}, 20, "t", "  the whole story \n");
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(m_beats, std::vector<std::string>{
                           "P4 boss:local | Manager handover: session 3 to 20, t | Full handover text:\n\nthe whole story | "
                           "handover | 3"});
    set_services({});
    EXPECT_FALSE(record_beat(4, std::nullopt, 20, "t", "x"));
}

TEST_F(Handover, ARestartForgetsPendingHandoversWithNothingHalfDone) {
    const int64_t old = session("old", "engineer");
    const int64_t fresh = session("fresh");
    install(old);
    register_handover(fresh, {old}, "shop");
    detail::forget_pending();  // what a restart leaves
    call(fresh);
    EXPECT_TRUE(m_moves.empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(m_notices.empty());
    EXPECT_FALSE(close_guard::handover_allowed(fresh, old, close_guard::now()));
}

TEST_F(Handover, ConcurrentToolCallsOfTheNewManagerStartOneFinish) {
    const int64_t old = session("old", "engineer");
    const int64_t fresh = session("fresh");
    install(old);
    register_handover(fresh, {old}, "shop");
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) calls.emplace_back([fresh] { on_tool_call(true, fresh); });
    for (auto& t : calls) t.join();
    detail::wait_idle();
    EXPECT_EQ(m_moves.size(), 1u);
    EXPECT_EQ(to(fresh).size(), 1u);
    EXPECT_EQ(m_notices.size(), 1u);
}
