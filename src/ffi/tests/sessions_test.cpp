#include "brek.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class FlatSessions : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brek-ffi-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        ::setenv("HOME", m_dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

}  // namespace

TEST_F(FlatSessions, NextNameRefusesAbsentOrInvalidText) {
    EXPECT_EQ(take(brek_next_tmux_name(nullptr, "agent")), "<null>");
    EXPECT_EQ(take(brek_next_tmux_name("local", nullptr)), "<null>");
    EXPECT_EQ(take(brek_next_tmux_name("local", "bad\xff")), "<null>");
    ASSERT_EQ(brek_rename_tmux_session(1, "opens the database"), 0);
    const std::string name = take(brek_next_tmux_name("local", "agent"));
    EXPECT_NE(name, "<null>");
    EXPECT_EQ(name.rfind("agent", 0), 0u) << name;
}

TEST_F(FlatSessions, RenamesAnswerMinusOneForBadInput) {
    EXPECT_EQ(brek_rename_tmux_session(1, nullptr), -1);
    EXPECT_EQ(brek_rename_tmux_session(1, "\xc3"), -1);
    EXPECT_EQ(brek_auto_rename_tmux_session(1, nullptr), -1);
    EXPECT_EQ(brek_rename_tmux_session(424242, "Reviewer"), 0);  // no such row: nothing to change, no failure
}
