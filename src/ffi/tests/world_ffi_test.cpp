// The world's flat functions in a fresh home folder.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class WorldFlatTest : public ::testing::Test {
protected:
    brek::testing::TestHome m_home;
};

TEST_F(WorldFlatTest, FeedsWithoutTheirTablesAreEmptyLists) {
    for (char* text : {brek_goals_open_json(), brek_messages_recent_json(5), brek_messages_recent_json(-3)}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "[]");
        brek_free_string(text);
    }
}

TEST_F(WorldFlatTest, PresenceAcceptsNullAndTextThatIsNotJson) {
    brek_world_presence(nullptr);
    brek_world_presence("{not json");
    brek_world_presence("\xff\xfe");
    brek_world_presence(R"({"at": 1e999})");  // out of range, not a parse error
    brek_world_presence(R"({"at_mac": true})");
    // Nested past any record's depth: refused, not copied down the stack.
    brek_world_presence((R"({"at_mac":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}").c_str());
}

}  // namespace
