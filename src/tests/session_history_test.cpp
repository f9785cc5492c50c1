#include "session_history/session_history.h"

#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "session_log/db.h"
#include "support/model_service_standin.h"
#include "support/quiet_machine.h"
#include "support/tiny_tokenizer.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

using namespace brek;
using json = nlohmann::json;

namespace {

class SessionHistory : public ::testing::Test {
protected:
    void SetUp() override {
        embed::detail::reset();
        embed_migrate::detail::reset();
        embed_migrate::detail::set_sources(brek::testing::quiet_sources(std::nullopt, 8000));
        brek::testing::write_tiny_tokenizer(*embed::model_dir());
        m_service = std::make_unique<brek::testing::ModelServiceStandIn>();
        ASSERT_TRUE(embed::init_default());
        ASSERT_TRUE(session_log::open_db());
    }
    void TearDown() override {
        m_service.reset();
        embed::detail::reset();
        embed_migrate::detail::reset();
    }
    // A snapshot whose embedding is the query's own, so it is the best hit.
    void snapshot(int id, const std::string& content, const std::string& when) {
        auto v = embed::embed_text(kQuery);
        ASSERT_TRUE(v);
        const std::string bytes = vector_bytes::from_floats(*v);
        const std::vector<uint8_t> blob(bytes.begin(), bytes.end());
        auto conn = session_log::memory_db();
        ASSERT_TRUE(conn->execute("INSERT INTO session_snapshots (id, tmux_session_name, machine_id, content, "
                                  "content_hash, embedding, captured_at, kind) VALUES (?1, 'eng-1', 'local', ?2, ?3, ?4, "
                                  "?5, 'turn')",
                                  id, content, fmt::format("h{}", id), sql::Blob{blob},
                                  std::stod(when)));
    }
    std::string call(const json& args) {
        auto r = session_history::tool_session_history(args);
        return r ? *r : "ERROR " + r.error().message;
    }

    static constexpr const char* kQuery = "where did the parser tests fail";
    std::unique_ptr<brek::testing::ModelServiceStandIn> m_service;
};

}  // namespace

TEST_F(SessionHistory, ArgumentsAreReadOrRefusedWithTheToolsWords) {
    const struct {
        json args;
        const char* answer;
    } cases[] = {
        {json::object(), "ERROR missing 'action'"},
        {{{"action", "Search"}}, "ERROR Unknown session_history action: Search. Use search, fetch_session, capture, "
                                 "import_user_queries, status, or cleanup."},
        {{{"action", "search"}, {"query", 3}}, "ERROR missing 'query' for search"},
        {{{"action", "search"}, {"query", "x"}, {"top_k", 2.5}},
         "No matching session history found. Try 'capture' first to snapshot active sessions."},
        {{{"action", "fetch_session"}}, "ERROR missing 'id' (from a prior search)"},
        {{{"action", "fetch_session"}, {"id", "abc"}}, "ERROR missing 'id' (from a prior search)"},
        {{{"action", "fetch_session"}, {"id", 4.5}}, "ERROR missing 'id' (from a prior search)"},
        {{{"action", "fetch_session"}, {"id", "cs:12x"}}, "ERROR malformed cs id 'cs:12x'"},
        {{{"action", "fetch_session"}, {"id", "cs:"}}, "ERROR malformed cs id 'cs:'"},
        {{{"action", "status"}}, R"({"sessions_captured":0,"total_snapshots":0,"with_embeddings":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.args), c.answer) << c.args.dump();
}

TEST_F(SessionHistory, HitsAreShownShortAndOpenTheirSession) {
    snapshot(42, std::string(499, 'a') + "é" + "tail", "1709251500");  // 501 bytes cut inside "é"
    auto hits = json::parse(call({{"action", "search"}, {"query", kQuery}, {"debug", true}}));
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    const json& h = hits[0];
    EXPECT_EQ(h["content"], std::string(499, 'a') + "...");
    EXPECT_EQ(h["id"], 42);
    EXPECT_EQ(h["where"], "—/eng-1 @ local");
    EXPECT_EQ(h["when"], "2024-03-01 00:05");
    EXPECT_TRUE(h["project"].is_null());
    EXPECT_EQ(h["source"], "snapshot");
    EXPECT_EQ(h["score"].get<std::string>().size(), 5u);
    auto plain = json::parse(call({{"action", "search"}, {"query", kQuery}}))[0];
    EXPECT_FALSE(plain.contains("score"));

    const std::string by_number = call({{"action", "fetch_session"}, {"id", 42}});
    EXPECT_EQ(call({{"action", "fetch_session"}, {"id", "42"}, {"max_entries", "x"}}), by_number);
    auto t = json::parse(by_number);
    EXPECT_EQ(t["tmux_session_name"], "eng-1");
    EXPECT_TRUE(by_number.starts_with("{\n  \"entries\": ["));
    EXPECT_EQ(call({{"action", "status"}}), R"({"sessions_captured":1,"total_snapshots":1,"with_embeddings":1})");
}
