// Wherever the flat interface is linked, the tool server reaches the memory
// tool: its calls get the tool's own answers, never the refusal of a tool
// that is missing from the program.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

TEST(MemoryToolFlat, TheToolServerReachesTheMemoryTool) {
    brek::testing::TestHome home;
    for (const char* name : {"memory", "brek_memory"}) {
        const std::string request = nlohmann::json{{"jsonrpc", "2.0"},
                                                   {"id", 1},
                                                   {"method", "tools/call"},
                                                   {"params", {{"name", name}, {"arguments", {{"action", "list"}}}}}}
                                        .dump();
        char* raw = brek_mcp_handle(request.c_str());
        ASSERT_NE(raw, nullptr);
        const auto answer = nlohmann::json::parse(raw);
        brek_free_string(raw);
        const std::string text = answer["result"]["content"][0]["text"];
        // No proven caller: the tool itself says it cannot tell whose project to list.
        EXPECT_EQ(answer["result"]["isError"], true) << name;
        EXPECT_NE(text.find("project memory"), std::string::npos) << text;
        EXPECT_EQ(text.find("not part of this program"), std::string::npos) << text;
    }
}

}  // namespace
