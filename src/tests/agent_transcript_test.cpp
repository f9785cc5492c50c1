#include "agent_transcript/agent_transcript.h"

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "registry_fixture.h"
#include "session_log/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::agent_transcript;
namespace fold = brek::agent_chat_fold;

namespace {

TEST(AgentChatFold, TurnsFoldIntoHeadedChatLines) {
    const std::string m1 = "\u27e8model: m1 \u00b7 anthropic\u27e9\n";
    const std::vector<fold::Turn> turns = {
        fold::Meta{"anthropic", "m1"}, fold::User{"hi", 1},          fold::Delta{"Hel", 2},
        fold::Delta{"lo", 3},          fold::Assistant{"Hello.", 4}, fold::ErrorTurn{"rate limited", 5},
        fold::Delta{"cut ", 6},        fold::User{"again", 7},       fold::Delta{"  ", 8},
        fold::User{"more", 9},         fold::Delta{"still ", 10},    fold::Meta{"", "/models/m2/"},
        fold::Delta{"going", 11},
    };
    const auto lines = fold::fold(turns);
    const std::vector<fold::Line> want = {
        {"hi", "human", 1, true},
        {m1 + "Hello.", "agent", 2, true},  // at the time of the first piece
        {m1 + "[error] rate limited", "agent", 5, true},
        {m1 + "cut ", "agent", 6, true},  // cut off by the user: kept, complete
        {"again", "human", 7, true},
        {"more", "human", 9, true},                // blank pieces are dropped
        {m1 + "still going", "agent", 10, false},  // a new model does not re-head an open answer
    };
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(fold::fold({}).empty());
    EXPECT_EQ(fold::fold({fold::Meta{"", "/x/m2/"}, fold::Assistant{"", 3}}),
              (std::vector<fold::Line>{{"\u27e8model: m2\u27e9\n", "agent", 3, true}}));
}

TEST(AgentChatFold, WriterLinesAndModelNames) {
    EXPECT_EQ(fold::json_str("a\"b\\c\td\x01\u00e9\n\r"), "\"a\\\"b\\\\c\\td\\u0001\u00e9\\n\\r\"");
    EXPECT_EQ(fold::line_json("user", "hi", 1.5), R"({"type":"user","text":"hi","ts":1.500})");
    EXPECT_EQ(fold::meta_json("p", "m", "http://x", 2), R"({"type":"meta","provider":"p","model":"m","base_url":"http://x","ts":2.000})");
    EXPECT_EQ(fold::model_name("/models/qwen/"), "qwen");
    EXPECT_EQ(fold::model_name("~/m/llama"), "llama");
    EXPECT_EQ(fold::model_name("org/model"), "org/model");
    EXPECT_EQ(fold::model_name("/"), "");
    EXPECT_EQ(fold::model_header("m", ""), "\u27e8model: m\u27e9\n");
    // What the writer writes, the reader reads back.
    auto back = parse_line(nlohmann::json::parse(fold::line_json("delta", "x\"y", 3.25)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<fold::Delta>(*back).text, "x\"y");
    EXPECT_EQ(std::get<fold::Delta>(*back).ts, 3.25);
}

TEST(AgentTranscriptLines, ParseTakesTypedMembersOnly) {
    using nlohmann::json;
    EXPECT_FALSE(parse_line(json::parse(R"({"type":"tool","text":"x"})")));
    EXPECT_FALSE(parse_line(json::parse(R"({"text":"x"})")));
    EXPECT_FALSE(parse_line(json::parse(R"({"type":"User","text":"x"})")));
    EXPECT_FALSE(parse_line(json::parse(R"(["user"])")));
    auto user = parse_line(json::parse(R"({"type":"user","text":"hello","ts":12})"));
    ASSERT_TRUE(user);
    EXPECT_EQ(std::get<fold::User>(*user).ts, 12.0);
    auto odd = parse_line(json::parse(R"({"type":"assistant","text":42,"ts":"soon"})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(std::get<fold::Assistant>(*odd).text, "");
    EXPECT_EQ(std::get<fold::Assistant>(*odd).ts, 0.0);
    auto meta = parse_line(json::parse(R"({"type":"meta","provider":"p","model":"m","base_url":"u","ts":1.5})"));
    EXPECT_EQ(std::get<fold::Meta>(*meta).model, "m");
}

TEST(AgentTranscriptPlan, SkipsWhatIsWrittenAndUnchanged) {
    const std::vector<fold::Line> turns = {{"a", "human", 1, true}, {"b", "agent", 2, true}, {"c", "agent", 3, false}};
    EXPECT_EQ(plan(turns, 0, std::nullopt).size(), 3u);
    EXPECT_TRUE(plan(turns, 2, std::string("c")).empty());
    ASSERT_EQ(plan(turns, 2, std::string("c-old")).size(), 1u);
    EXPECT_EQ(plan(turns, 1, std::string("b")).front().first, 1);
    EXPECT_TRUE(plan(turns, 3, std::nullopt).empty());
}

class AgentTranscriptIngest : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        auto id = session_log::insert_tmux_session("agent-1", "local", std::nullopt, std::nullopt);
        ASSERT_TRUE(id);
        m_id = *id;
        central_stream::mirror_session(m_id);
        m_cs = central_stream::cs_session_id_for(m_id).value_or(0);
        ASSERT_GT(m_cs, 0);
        central_stream::Listeners l;
        l.transcript_delta = [this](const std::string&, const std::string&, std::string_view, const std::string&,
                                    double) { ++m_announced; };
        central_stream::set_listeners(l);
    }
    void TearDown() override {
        central_stream::set_listeners({});
        RegistryTest::TearDown();
    }
    void write(const std::string& body) {
        std::filesystem::create_directories(*dir());
        std::ofstream(*path_for(m_id), std::ios::binary | std::ios::trunc) << body;
    }
    static std::string line(const std::string& type, const std::string& text, double ts) {
        return nlohmann::json{{"type", type}, {"text", text}, {"ts", ts}}.dump() + "\n";
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto conn = session_log::shared_ro();
        auto stmt = conn->prepare(
            "SELECT seq || ':' || role || ':' || content || ':' || char_count FROM cs_turns "
            "WHERE session_id = ?1 ORDER BY seq");
        (void)stmt->bind_all(m_cs);
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }

    int64_t m_id = 0;
    int64_t m_cs = 0;
    int m_announced = 0;
};

TEST_F(AgentTranscriptIngest, StreamingTurnIsRewrittenUntilComplete) {
    EXPECT_EQ(path_for(42)->filename(), "session-42.jsonl");
    EXPECT_EQ(path_for(42)->parent_path(), paths::home() / ".brek" / "agent-transcripts");
    EXPECT_FALSE(has_transcript(m_id));

    std::string body = line("user", "q1", 1) + line("assistant", "a1", 2) + line("user", "q2", 3) +
                       line("delta", "wor", 4) + "{\"type\":\"delta\",\"te";  // the writer is mid-line
    write(body);
    EXPECT_TRUE(has_transcript(m_id));
    ingest_session(m_id, "agent-1", " local ");
    // Answers carry the model's heading (no header line yet: no model), ten characters.
    const std::string h = "\u27e8model: \u27e9\n";
    EXPECT_EQ(rows(), (std::vector<std::string>{"0:human:q1:2", "1:agent:" + h + "a1:12", "2:human:q2:2",
                                                "3:agent:" + h + "wor:13"}));
    EXPECT_EQ(m_announced, 4);

    body = line("user", "q1", 1) + line("assistant", "a1", 2) + line("user", "q2", 3) + line("delta", "wor", 4) +
           line("delta", "king\u2026", 5);
    write(body);
    ingest_session(m_id, "agent-1", "local");
    EXPECT_EQ(rows().back(), "3:agent:" + h + "working\u2026:18");
    EXPECT_EQ(m_announced, 4);  // updated in place, not announced again

    write(body + line("assistant", "working done", 6));
    ingest_session(m_id, "agent-1", "");
    EXPECT_EQ(rows().back(), "3:agent:" + h + "working done:22");

    // Unchanged file: nothing is written (a row changed behind its back stays changed).
    sql("UPDATE cs_turns SET content = 'edited' WHERE session_id = " + std::to_string(m_cs) + " AND seq = 0");
    ingest_session(m_id, "agent-1", "host");
    EXPECT_EQ(rows().front(), "0:human:edited:2");

    // After a restart every turn is offered again: rewritten in place, nothing inserted twice.
    detail::reset_for_tests();
    ingest_session(m_id, "agent-1", "local");
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_EQ(rows().front(), "0:human:q1:2");
    EXPECT_EQ(m_announced, 4);
}

TEST_F(AgentTranscriptIngest, OtherMachinesAndMissingSessionsAreLeftAlone) {
    write(line("user", "hello there", 1) + "not json at all\n" + line("tool", "ignored", 2));
    ingest_session(m_id, "agent-1", "far");
    EXPECT_TRUE(rows().empty());
    ingest_session(m_id + 100, "nobody", "local");  // no central-stream session
    ingest_session(m_id, "agent-1", "local");
    EXPECT_EQ(rows(), std::vector<std::string>{"0:human:hello there:11"});
}

}  // namespace
