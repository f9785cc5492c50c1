// The voice's flat functions: the app's voice list as agents then see it, and
// the entry for calls carried from another machine.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using json = nlohmann::json;

class VoiceFlatTest : public ::testing::Test {
protected:
    // The voice tool's answer text to one call.
    std::string call_voice(const json& arguments, const char* origin = nullptr, const char* ref = nullptr) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", "brek_voice"}, {"arguments", arguments}}}};
        char* out = origin ? brek_mcp_handle_carried(request.dump().c_str(), origin, ref)
                           : brek_mcp_handle(request.dump().c_str());
        EXPECT_NE(out, nullptr);
        if (!out) return {};
        const json answer = json::parse(out);
        brek_free_string(out);
        if (answer.contains("error")) return answer["error"]["message"];
        return answer["result"]["content"][0]["text"];
    }
    brek::testing::TestHome m_home;
};

TEST_F(VoiceFlatTest, OnlyAWellFormedListIsPublished) {
    EXPECT_FALSE(brek_voices_set_json(nullptr));
    EXPECT_FALSE(brek_voices_set_json("{not json"));
    EXPECT_FALSE(brek_voices_set_json(R"({"rows":{},"active":"en-p1"})"));
    EXPECT_FALSE(brek_voices_set_json(R"({"rows":[],"active":null})"));
    EXPECT_TRUE(brek_voices_set_json(R"j({"rows":[{"id":"en-p1","title":"Kestin (English)"}],"active":"en-p1"})j"));
    const json listed = json::parse(call_voice({{"action", "voices"}}));
    EXPECT_EQ(listed["active"], "en-p1");
    EXPECT_EQ(listed["voices"][0]["id"], "en-p1");
    // An unchanged list is still accepted.
    EXPECT_TRUE(brek_voices_set_json(R"j({"active":"en-p1","rows":[{"title":"Kestin (English)","id":"en-p1"}]})j"));
}

TEST_F(VoiceFlatTest, ACarriedCallMustNameItsMachineAndSpeaksAsItsReferenceOnly) {
    EXPECT_EQ(brek_mcp_handle_carried(nullptr, "beta", "x"), nullptr);
    EXPECT_NE(call_voice({{"action", "status"}}, "", "beta/$1@1").find("must name its origin machine"), std::string::npos);
    // A reference that names no session here is refused with the fleet's words.
    EXPECT_EQ(call_voice({{"action", "start"}, {"owner_ref", "local/$1@1"}}, "beta", "beta/$9@12"),
              "the voice is on this Mac, and this Mac has no open session for you (beta/$9@12), so you cannot speak "
              "there. The user can move the voice to your Mac, or a Manager on this Mac can talk_to you once this Mac "
              "lists your session.");
    EXPECT_EQ(brek_voice_owner_to_ref("id:1"), nullptr);
}

}  // namespace
