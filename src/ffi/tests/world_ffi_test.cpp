// The world's flat functions in a fresh home folder.

#include "brek.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class WorldFlatTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brek-world-ffi.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        ::setenv("HOME", m_dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::filesystem::path m_dir;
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
}

}  // namespace
