// The research tool through the flat interface: the memory layer's handler is
// in the tool server's slot wherever the flat interface is linked.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using json = nlohmann::json;

json call(const std::string& tool, const json& arguments) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    char* answer = brek_mcp_handle(request.dump().c_str());
    EXPECT_NE(answer, nullptr);
    if (!answer) return {};
    json out = json::parse(answer)["result"];
    brek_free_string(answer);
    return out;
}

TEST(KnowledgeToolsFlat, TheResearchToolIsInstalled) {
    brek::testing::TestHome home;
    const json listed = call("brek_research", {{"action", "list"}});
    EXPECT_FALSE(listed.value("isError", false)) << listed.dump();
    EXPECT_EQ(listed["content"][0]["text"], "[]");
    const json unknown = call("research", {{"action", "forget"}});
    EXPECT_EQ(unknown["content"][0]["text"], "Unknown research action: forget. Use save, search, list, status, or get.");
}

}  // namespace
