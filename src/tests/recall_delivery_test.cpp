// Hint blocks through the real inbox, the pane delivery and tmux into a fake agent.

#include "agent_inbox/agent_inbox.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "mesh_hub/mesh_hub.h"
#include "recall_hints/recall_hints.h"
#include "research/research.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "tests/delivery_fixture.h"
#include "tests/support/embed_world.h"
#include "vector_bytes/vector_bytes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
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
            if (text.find("rebase") != std::string::npos)
                return std::vector<recall_hints::Hint>{*recall_hints::Hint::make(
                    recall_hints::Store::Goal, 8, "Rebase weekly", "", std::nullopt, 0, 0.9f)};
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
    // What the agent received, as its own transcript records it: one text per user turn.
    std::vector<std::string> received(int64_t id) {
        std::vector<std::string> out;
        std::istringstream in(transcript(id));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("type", "") == "user" && j.contains("message") &&
                j["message"].value("content", nlohmann::json()).is_string())
                out.push_back(j["message"]["content"].get<std::string>());
        }
        return out;
    }
    bool received_text(int64_t id, const std::string& part) {
        for (const auto& t : received(id))
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    // A research entry whose vector is the engine's own for its query.
    bool save_research(const std::string& query) {
        auto vector = embed::embed_text(query);
        auto rw = session_log::shared_rw();
        if (!vector || !rw || !research::create_table(rw->conn())) return false;
        const std::string blob = vector_bytes::from_floats(*vector);
        return rw->conn()
            .execute(
                "INSERT INTO research_cache (query, content, source, embedding, created_at) "
                "VALUES (?1, 'found', 'web', ?2, 1709769600)",
                query, sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())})
            .has_value();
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
    ASSERT_TRUE(eventually([&] { return !received(id).empty(); })) << screen("w1");
    EXPECT_EQ(
        received(id)[0],
        "why does the parser choke on tabs\n\n[brek-recall] Related items exist; fetch one with its get action and "
        "the id shown, if useful.\nRelated research: yaml forbids tabs (research #2, 7 Mar)\nRelated rule: Indent "
        "with two spaces (rule #3, system)");
    ASSERT_TRUE(eventually(
        [&] { return count("agent_inbox WHERE id = " + std::to_string(*asked) + " AND status = 'delivered'") == 1; }));
    recall_hints::detail::wait_idle();
    ASSERT_TRUE(eventually([&] {
        return count("cs_recall_shown WHERE session_id = " + std::to_string(id) + " AND trigger = 'inbound'") == 2;
    }));

    // A short reply gets no hints and asks recall nothing; a later question does not repeat the items shown.
    const int before = m_asked.load();
    auto ok = post("w1", id, "user_typed", "thanks!");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(eventually([&] { return received(id).size() == 2; })) << transcript(id);
    EXPECT_EQ(received(id)[1], "thanks!");
    EXPECT_EQ(m_asked.load(), before);
    // The next question gets only the item not shown yet.
    auto again = post("w1", id, "user_typed", "and the tabs in the config file too");
    ASSERT_TRUE(again);
    ASSERT_TRUE(eventually([&] { return received(id).size() == 3; })) << transcript(id);
    EXPECT_NE(received(id)[2].find("\nRelated memory: Parser rewrite planned (memory #4, shop, "), std::string::npos)
        << received(id)[2];
    EXPECT_EQ(received(id)[2].find("Related rule"), std::string::npos) << "an item is never shown twice";

    // A message goes through the durable delivery, which appends the block the same way.
    auto durable = post("w1", id, "message", "please rebase onto main before the release");
    ASSERT_TRUE(durable);
    ASSERT_TRUE(eventually([&] { return turns_with(id, *durable) == 1; }, 15000)) << transcript(id);
    EXPECT_TRUE(received_text(id,
                              "before replying.)\n\n[brek-recall] Related items exist; fetch one with its get "
                              "action and the id shown, if useful.\nRelated goal: G-8 Rebase weekly (open, this Mac)"))
        << transcript(id);
}

// The whole road without stand-ins above the model service: the message is
// embedded by the engine, the recall service finds the research entry whose
// vector it matches, and the hint reaches the pane.
TEST_F(RecallDeliveryWorld, TheRecallServiceFindsAHintThroughTheModelService) {
    recall_hints::detail::set_recall({});
    ::setenv("BREK_CENTRAL_STREAM", "0", 1);
    central_stream::detail::reset_switch_cache();
    brek::testing::EmbedWorld engine;
    ASSERT_TRUE(engine.ready());
    const std::string question = "why does the yaml parser reject tab characters";
    auto project = session_log::register_project("local", std::string("shop"), std::string("/src/shop"));
    ASSERT_TRUE(project && *project);
    ASSERT_TRUE(save_research(question));
    const int64_t id = add_agent("w2");
    sql("UPDATE tmux_sessions SET project_id = " + std::to_string(**project) + " WHERE id = " + std::to_string(id));
    inbox_to_pane::ensure_for(id, "w2", "local");
    ASSERT_TRUE(eventually([&] { return inbox_to_pane::detail::passes(id) > 0; }));

    auto asked = post("w2", id, "user_typed", question);
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_TRUE(eventually([&] { return received_text(id, "(research #1, 7 Mar)"); }, 15000)) << transcript(id);
    EXPECT_EQ(received(id)[0], question +
                                   "\n\n[brek-recall] Related items exist; fetch one with its get action and the "
                                   "id shown, if useful.\nRelated research: " +
                                   question + " (research #1, 7 Mar)");

    // With ~/.brek/recall.head the scoring head decides; at a threshold it cannot reach, nothing is shown.
    const std::string second = "how do I configure the yaml linter for spaces";
    ASSERT_TRUE(save_research(second));
    std::filesystem::create_directories(home() / ".brek");
    std::ofstream(home() / ".brek" / "recall.head") << "0.999999";
    auto headed = post("w2", id, "user_typed", second);
    ASSERT_TRUE(headed);
    ASSERT_TRUE(eventually([&] { return received(id).size() == 2; }, 15000)) << transcript(id);
    EXPECT_EQ(received(id)[1], second);
    EXPECT_TRUE(logged("ambient_recall: head kept 0 of 2 (threshold 13.816)"));
    ::unsetenv("BREK_CENTRAL_STREAM");
    central_stream::detail::reset_switch_cache();
}
