#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string take(char* s) {
    std::string out = s ? s : "<null>";
    brek_free_string(s);
    return out;
}

TEST(FlatHelpers, ListBriefingAndBlock) {
    brek::testing::TestHome home;
    const auto list = nlohmann::json::parse(take(brek_helpers_json()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "app-maker");

    const std::string briefing = take(brek_helper_briefing("app-maker", nullptr));
    EXPECT_TRUE(briefing.starts_with("<!-- prompt app-maker v2, build  -->\nversion: 2\n")) << briefing;
    EXPECT_NE(briefing.find("<!-- brek:brek-routing:end -->\n"), std::string::npos);
    EXPECT_TRUE(briefing.ends_with("-->\n"));
    EXPECT_EQ(take(brek_helper_briefing("nobody", "5")), "<null>");
    EXPECT_EQ(take(brek_helper_briefing(nullptr, "5")), "<null>");

    const std::string making = take(brek_helpers_brek_block(nullptr));
    EXPECT_TRUE(making.starts_with("## Making a specialist\n"));
    EXPECT_EQ(take(brek_helpers_brek_block("not json")), making);
    EXPECT_EQ(take(brek_helpers_brek_block("[]")), making);
    const std::string block = take(brek_helpers_brek_block(R"(["personal", "nobody", "app-maker"])"));
    EXPECT_LT(block.find("\"App Maker\""), block.find("\"Personal\""));
}

TEST(FlatHelpers, SpecialistDeleteAndRestIdleAnswerBadInput) {
    brek::testing::TestHome home;
    EXPECT_EQ(take(brek_specialist_delete(nullptr)), "no id");
    EXPECT_EQ(take(brek_specialist_delete("\xff")), "no id");
    EXPECT_EQ(take(brek_specialist_delete("app-maker")), "app-maker is built in; switch it off instead.");
    EXPECT_EQ(take(brek_specialist_delete("walk")), "No specialist called walk.");
    const auto dir = home.home() / ".brek" / "user" / "helpers";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "walk.json") << R"({"id":"walk","name":"Walk","version":1,"summary":"s","role":"r"})";
    EXPECT_EQ(take(brek_specialist_delete("walk")), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "walk.json"));

    const std::string empty = R"({"failed":[],"reason":"helper idle 30 min","rested":[]})";
    EXPECT_EQ(take(brek_helpers_rest_idle(nullptr)), empty);
    EXPECT_EQ(take(brek_helpers_rest_idle("{oops")), empty);
}

}  // namespace
