// Hint blocks through the real inbox, the pane delivery and tmux into a fake agent.

#include "agent_inbox/agent_inbox.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "mesh_hub/mesh_hub.h"
#include "recall_hints/recall_hints.h"
#include "session_log/db.h"
#include "tests/delivery_fixture.h"

#include <chrono>
#include <thread>

using namespace brek;
using brek::test::DeliveryTest;

namespace {

class RecallDeliveryWorld : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // The row reaches its worker once the hint job its storing started is done, so the
        // paste surely finds the hints ready (the late path has tests of its own).
        agent_inbox::set_insert_callback([](const agent_inbox::InboxEntry& row) {
            recall_hints::detail::wait_idle();
            mesh::fanout_inbox_row(row);
        });
        inbox_to_pane::detail::set_pass_wait(std::chrono::milliseconds(200));
        inbox_to_pane::install();
        recall_hints::install();
        recall_hints::detail::Recall r;
        r.inbound = [this](const std::string&, const std::string&, const std::string& text, int, size_t) {
            ++m_asked;
            if (text.find("tabs") == std::string::npos) return std::vector<recall_hints::Hint>{};
            return std::vector<recall_hints::Hint>{
                *recall_hints::Hint::make(recall_hints::Store::Research, 2, "yaml forbids tabs", "", std::nullopt,
                                          1709769600, 0.95f),
                *recall_hints::Hint::make(recall_hints::Store::Rule, 3, "Indent with two spaces", "", std::nullopt, 0,
                                          0.9f),
                *recall_hints::Hint::make(recall_hints::Store::Memory, 4, "Parser rewrite planned", "shop",
                                          std::string("decision"), 0, 0.5f)};
        };
        recall_hints::detail::set_recall(std::move(r));
    }
    void TearDown() override {
        recall_hints::detail::reset();
        inbox_to_pane::detail::reset_for_tests();
        DeliveryTest::TearDown();
    }
    bool eventually(const std::function<bool()>& done, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }
    Result<int64_t> post(const std::string& to, int64_t to_id, const std::string& kind, const std::string& body) {
        auto m = addressed(to_id, to, kind, body);
        m.from_machine = "local";
        m.to_machine = "local";
        return agent_inbox::send(m);
    }
    std::atomic<int> m_asked{0};
};

}  // namespace

TEST_F(RecallDeliveryWorld, AStoredMessageReachesTheAgentWithItsHintsAndTheLedgerRecordsThem) {
    const int64_t id = add_agent("w1");
    inbox_to_pane::ensure_for(id, "w1", "local");
    ASSERT_TRUE(eventually([&] { return inbox_to_pane::detail::passes(id) > 0; }));

    auto asked = post("w1", id, "user_typed", "why does the parser choke on tabs");
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_TRUE(wait_for_screen("w1", "Related rule: Indent with two spaces (rule #3, system)")) << screen("w1");
    const std::string seen = screen("w1");
    EXPECT_NE(seen.find("[brek-recall] Related items exist"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Related research: yaml forbids tabs (research #2, 7 Mar)"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Parser rewrite planned"), std::string::npos) << "two hints at most";
    ASSERT_TRUE(eventually([&] { return count("agent_inbox WHERE id = " + std::to_string(*asked) +
                                              " AND status = 'delivered'") == 1; }));
    recall_hints::detail::wait_idle();
    ASSERT_TRUE(eventually([&] {
        return count("cs_recall_shown WHERE session_id = " + std::to_string(id) + " AND trigger = 'inbound'") == 2;
    }));

    // A short reply gets no hints and asks recall nothing; a later question does not repeat the items shown.
    const int before = m_asked.load();
    auto ok = post("w1", id, "user_typed", "thanks!");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(wait_for_screen("w1", "thanks!"));
    EXPECT_EQ(m_asked.load(), before);
    // The next question gets only the item not shown yet.
    auto again = post("w1", id, "user_typed", "and the tabs in the config file too");
    ASSERT_TRUE(again);
    ASSERT_TRUE(wait_for_screen("w1", "Related memory: Parser rewrite planned (memory #4, shop,")) << screen("w1");
    const std::string after = screen("w1");
    EXPECT_EQ(after.find("Related rule"), after.rfind("Related rule")) << "an item is never shown twice";
}
