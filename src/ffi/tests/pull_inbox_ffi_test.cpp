// The pull inbox's flat functions in a fresh home folder.

#include "brek.h"
#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

class PullInboxFlatTest : public ::testing::Test {
protected:
    static nlohmann::json take(char* text) {
        EXPECT_NE(text, nullptr);
        auto value = nlohmann::json::parse(text ? text : "null");
        brek_free_string(text);
        return value;
    }
    brek::testing::TestHome m_home;
};

TEST_F(PullInboxFlatTest, SettingsAnswerOkAndTextForEveryRequest) {
    struct Case {
        const char* request;
        std::string text;
    } cases[] = {
        {nullptr, "bad request: "},
        {"{\"action\":", "bad request: "},
        {R"({"action":"off","inbox_id":-3})", "missing 'inbox_id'"},
        {R"({"action":"every","inbox_id":4,"every_minutes":2})", "no active inbox #4"},
        {R"({"action":"filters","inbox_id":4})", "no active inbox #4"},
        {R"({"action":"on"})", "missing 'account'"},
        {R"({"action":"rename"})", "unknown action 'rename'"},
    };
    for (const auto& c : cases) {
        const auto answer = take(brek_pull_inbox_settings(c.request));
        EXPECT_EQ(answer["ok"], false) << (c.request ? c.request : "null");
        EXPECT_TRUE(answer["text"].get<std::string>().starts_with(c.text)) << answer.dump();
    }
}

TEST_F(PullInboxFlatTest, AnInboxWhoseFirstCheckFailsIsNotListed) {
    EXPECT_EQ(take(brek_pull_inboxes_json()), nlohmann::json::array());
    // No password is saved anywhere in a fresh home: the first check fails and the row goes.
    const auto answer = take(brek_pull_inbox_settings(R"({"action":"on","account":"Me@Example.com"})"));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["text"].get<std::string>().starts_with("Inbox not turned on: error: ")) << answer.dump();
    EXPECT_EQ(take(brek_pull_inboxes_json()), nlohmann::json::array());
}

}  // namespace
