// The research tool as agents call it through the tool server: saving,
// searching by meaning with the keyword fallback, listing, reading one entry,
// the cache's statistics, and what the recall ledger is told (under the
// session the front door proved, never one the arguments name).

#include "mcp_handler/recall_notes.h"
#include "research/research.h"
#include "research_tool/research_tool.h"
#include "session_log/records.h"
#include "tests/support/embed_world.h"
#include "tests/support/tmux_world.h"
#include "tests/support/tool_calls.h"
#include "vector_index/vector_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace brek {
namespace {

using json = nlohmann::json;
using testing::ToolServer;

// What the ledger was told, in order.
struct Noted {
    std::string what;  // "search" or "open"
    std::optional<int64_t> session;
    std::string store;
    std::vector<int64_t> ids;
    std::optional<float> score;
};

class LedgerRecorder {
public:
    LedgerRecorder() {
        mcp_handler::RECALL_LEDGER.set(mcp_handler::RecallLedger{
            [this](std::optional<int64_t> session, std::string_view store, const std::vector<int64_t>& ids,
                   std::optional<float> score) {
                std::lock_guard lock(m_mutex);
                m_noted.push_back({"search", session, std::string(store), ids, score});
            },
            [this](std::optional<int64_t> session, std::string_view store, int64_t id) {
                std::lock_guard lock(m_mutex);
                m_noted.push_back({"open", session, std::string(store), {id}, std::nullopt});
            }});
    }
    ~LedgerRecorder() { mcp_handler::RECALL_LEDGER.clear(); }
    std::vector<Noted> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_noted, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Noted> m_noted;
};

class ResearchTool : public ::testing::Test {
protected:
    void SetUp() override {
        research_tool::install();
        world = std::make_unique<testing::EmbedWorld>();
        ASSERT_TRUE(world->ready());
        (void)vector_index::research_vectors().clear();
        server = std::make_unique<ToolServer>();
    }
    void TearDown() override {
        server.reset();
        (void)vector_index::research_vectors().clear();
        world.reset();
    }
    testing::ToolAnswer call(const json& args, std::string_view tool = "brek_research") {
        return server->call(tool, args);
    }
    std::string ok(const json& args) {
        const auto answer = call(args);
        EXPECT_FALSE(answer.error) << args.dump() << ": " << answer.text;
        return answer.text;
    }
    int64_t saved(const json& args) {
        json a = args;
        a["action"] = "save";
        const std::string text = ok(a);
        int64_t id = 0;
        EXPECT_EQ(std::sscanf(text.c_str(), "Saved research entry #%ld.", &id), 1) << text;
        EXPECT_EQ(text, fmt::format("Saved research entry #{}.", id));
        return id;
    }
    static std::vector<int64_t> ids_of(const std::string& text) {
        std::vector<int64_t> out;
        for (const auto& e : json::parse(text)) out.push_back(e["id"]);
        return out;
    }

    std::unique_ptr<testing::EmbedWorld> world;
    std::unique_ptr<ToolServer> server;
    LedgerRecorder ledger;
};

TEST_F(ResearchTool, SavesSearchesListsAndReadsEntries) {
    const int64_t espresso = saved({{"query", "espresso grind size"}, {"content", "fine"}, {"project", "home"}});
    const int64_t chain = saved({{"query", "bike chain oil"}, {"content", "wax it"}, {"source", "web"},
                                 {"project", "garage"}, {"tags", "bike"}});
    EXPECT_EQ(research::get(espresso).value()->source, "unknown");
    EXPECT_EQ(research::get(chain).value()->tags, "bike");

    // By meaning: entries as pretty JSON, and the ledger hears the first ids and score.
    // This test process runs in no pane: the ledger hears of no session.
    const std::string found = ok({{"action", "search"}, {"query", "which oil"}});
    EXPECT_TRUE(found.starts_with("[\n  {\n    \"id\": ")) << found;
    const auto hits = json::parse(found);
    ASSERT_EQ(hits.size(), 2u);
    auto noted = ledger.take();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].what, "search");
    EXPECT_EQ(noted[0].store, "research");
    EXPECT_EQ(noted[0].session, std::nullopt);
    EXPECT_EQ(noted[0].ids, ids_of(found));
    EXPECT_FLOAT_EQ(*noted[0].score, hits[0]["score"].get<float>());

    // Within a project the meaning search finds that project's entries only...
    EXPECT_EQ(ids_of(ok({{"action", "search"}, {"query", "which oil"}, {"project", "home"}})),
              std::vector<int64_t>{espresso});
    // ...and when it finds nothing, the words still find entries of any project.
    EXPECT_EQ(ids_of(ok({{"action", "search"}, {"query", "chain oil"}, {"project", "nowhere"}})),
              std::vector<int64_t>{chain});
    EXPECT_EQ(ok({{"action", "search"}, {"query", "zebra"}, {"project", "nowhere"}}), "No matching research found.");
    noted = ledger.take();
    ASSERT_EQ(noted.size(), 3u);
    EXPECT_EQ(noted[1].ids, std::vector<int64_t>{});  // the meaning search found nothing
    EXPECT_EQ(noted[1].score, std::nullopt);

    // top_k: a whole number counts; text takes the default.
    for (int i = 0; i < 11; ++i) saved({{"query", fmt::format("note {}", i)}, {"content", "x"}});
    EXPECT_EQ(json::parse(ok({{"action", "search"}, {"query", "note"}, {"top_k", "5"}})).size(), 10u);
    EXPECT_EQ(json::parse(ok({{"action", "search"}, {"query", "note"}, {"top_k", 3}})).size(), 3u);
    EXPECT_EQ(json::parse(ok({{"action", "list"}, {"top_k", 2.5}})).size(), 13u);
    const auto garage = json::parse(ok({{"action", "list"}, {"project", "garage"}}));
    ASSERT_EQ(garage.size(), 1u);
    EXPECT_EQ(garage[0]["id"], chain);
    const auto newest = json::parse(ok({{"action", "list"}, {"top_k", 1}}));
    EXPECT_EQ(newest[0]["query"], "note 10");

    // get: the id as a number or as copied from a hint.
    ledger.take();
    const std::string one = ok({{"action", "get"}, {"id", fmt::format("research #{}", chain)}});
    EXPECT_EQ(json::parse(one)["content"], "wax it");
    EXPECT_TRUE(one.starts_with("{\n  \"id\": ")) << one;
    noted = ledger.take();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].what, "open");
    EXPECT_EQ(noted[0].ids, std::vector<int64_t>{chain});

    EXPECT_EQ(json::parse(ok({{"action", "status"}}))["total_entries"], 13);
}

TEST_F(ResearchTool, RefusalsWriteAndNoteNothing) {
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::object(), "missing 'action'"},
        {{{"action", "Save"}}, "Unknown research action: Save. Use save, search, list, status, or get."},
        {{{"action", "save"}, {"content", "c"}}, "missing 'query' for save"},
        {{{"action", "save"}, {"query", "q"}, {"content", 3}}, "missing 'content' for save"},
        {{{"action", "search"}, {"query", 1}}, "missing 'query' for search"},
        {{{"action", "get"}, {"id", 99}}, "no research #99"},
    };
    for (const auto& [args, text] : refusals) {
        const auto answer = call(args, "research");
        EXPECT_TRUE(answer.error) << args.dump();
        EXPECT_EQ(answer.text, text) << args.dump();
    }
    const auto no_id = call({{"action", "get"}});
    EXPECT_TRUE(no_id.error);
    EXPECT_TRUE(no_id.text.starts_with("missing 'id'")) << no_id.text;
    EXPECT_EQ(json::parse(*research::stats())["total_entries"], 0);
    EXPECT_TRUE(ledger.take().empty());

    // The retired tool answers every call, under both names, with why it stopped.
    for (const char* name : {"brek_local_research", "local_research"}) {
        const auto retired = call({{"query", "anything"}}, name);
        EXPECT_TRUE(retired.error);
        EXPECT_TRUE(retired.text.starts_with("local_research is disabled")) << retired.text;
    }
}

// A search from an agent's pane is noted under the session its pane proves.
TEST(ResearchToolPanes, TheLedgerHearsTheProvenSession) {
    test::TmuxWorld tmux_world;
    research_tool::install();
    testing::EmbedWorld embed_world;
    ASSERT_TRUE(embed_world.ready());
    LedgerRecorder ledger;
    ToolServer server;
    const auto id = session_log::insert_tmux_session("agent-r", "local", std::string("api"), std::string("/srv/api"));
    ASSERT_TRUE(id);
    const auto entry = research::save("tide tables", "twice a day", "web", std::nullopt, std::nullopt);
    ASSERT_TRUE(entry);

    testing::PaneCaller pane(tmux_world.root / "out", "agent-r", *id);
    const auto answer = pane.call(server.port(), "research", {{"action", "get"}, {"id", *entry}});
    ASSERT_FALSE(answer.error) << answer.text;
    const auto noted = ledger.take();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].session, *id);
    (void)vector_index::research_vectors().clear();
}

}  // namespace
}  // namespace brek
