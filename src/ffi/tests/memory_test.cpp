#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(FlatMemory, FindProjectFoldersReturnsTheSearchAsJson) {
    brek::testing::TestHome home;
    std::filesystem::create_directories(home.home() / "projects" / "app" / ".git");
    std::filesystem::create_directories(home.home() / "projects" / "lib" / ".git");
    ::unsetenv("BREK_SETUP_SEARCH_ROOT");
    char* raw = brek_find_project_folders();
    ASSERT_NE(raw, nullptr);
    const std::string text = raw;
    brek_free_string(raw);
    EXPECT_EQ(text,
              R"({"folders":[{"path":"~/projects","kind":"folder","projects":2,"names":["app","lib"],"suggested":true}],)"
              R"("total_projects":2,"partial":false,"searched":["~/projects"]})");
}

}  // namespace
