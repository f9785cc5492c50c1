#include "codex_ingest/lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek::codex_ingest;
using nlohmann::json;

namespace {

json item(json payload) { return {{"timestamp", "2025-01-31T12:34:56Z"}, {"type", "response_item"}, {"payload", payload}}; }

TEST(CodexLines, MessagesBecomeTurnsUnlessInjectedOrSystem) {
    struct Case {
        const char* payload;
        std::optional<CodexLine> want;
    } cases[] = {
        {R"({"type":"message","role":"developer","content":"rules"})", std::nullopt},
        {R"({"type":"message","role":"system","content":"rules"})", std::nullopt},
        {R"({"type":"message","role":"user","content":[{"text":"<environment_context>cwd</environment_context>"}]})",
         std::nullopt},
        {R"({"type":"message","role":"user","content":"\n\n  # AGENTS.md instructions for /p"})", std::nullopt},
        {R"({"type":"message","role":"user","content":"look at <environment_context> please"})",
         CodexTurn{"human", "look at <environment_context> please"}},
        {R"({"type":"message","role":"assistant","content":[{"text":"one"},{"type":"x"},{"text":"two"}]})",
         CodexTurn{"agent", "one\ntwo"}},
        {R"({"type":"message","content":"who"})", CodexTurn{"agent", "who"}},
        {R"({"type":"message","role":"user","content":[]})", std::nullopt},
        {R"({"type":"message","role":"user","content":"  \n "})", std::nullopt},
        {R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls\"]}"})",
         CodexEvent{"tool_use", "shell bash -lc ls"}},
        {R"({"type":"function_call","name":"shell","arguments":"{\"cmd\":\"git status\"}"})",
         CodexEvent{"tool_use", "shell git status"}},
        {R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch"})",
         CodexEvent{"tool_use", "apply_patch *** Begin Patch"}},
        {R"({"type":"function_call","name":"x","arguments":5,"input":"ignored"})", CodexEvent{"tool_use", "x "}},
        {R"({"type":"function_call","arguments":"not json"})", CodexEvent{"tool_use", "tool not json"}},
        {R"({"type":"function_call_output","output":{"a":"b  c"}})", CodexEvent{"tool_result", R"({"a":"b c"})"}},
        {R"({"type":"reasoning"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_line(item(json::parse(c.payload))), c.want) << c.payload;

    const auto long_out = parse_line(item({{"type", "custom_tool_call_output"}, {"output", std::string(1000, 'o')}}));
    EXPECT_EQ(std::get<CodexEvent>(*long_out).payload, std::string(300, 'o'));
    EXPECT_FALSE(parse_line({{"type", "session_meta"}, {"payload", {{"id", "x"}}}}));
}

TEST(CodexLines, TaskCompleteNeedsALastMessage) {
    auto tc = [](json last) {
        return json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}, {"last_agent_message", last}}}};
    };
    EXPECT_EQ(codex_task_complete(tc("All done.")), "All done.");
    EXPECT_FALSE(codex_task_complete(tc(nullptr)));
    EXPECT_FALSE(codex_task_complete(tc("")));
    EXPECT_FALSE(codex_task_complete(item({{"type", "task_complete"}, {"last_agent_message", "x"}})));
}

}  // namespace
