// The Mac tool through the tool server, with a stand-in for the application's
// Mac action engine: what the engine is asked and in whose name, and the
// guidance added when a run fails for want of a privacy grant.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "tests/support/tool_calls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <optional>

using namespace brek;
using nlohmann::json;

namespace {

std::vector<std::pair<std::string, std::string>> s_calls;
std::optional<std::string> s_answer;

char* engine(const char* action, const char* payload) {
    s_calls.emplace_back(action, payload);
    return s_answer ? ::strdup(s_answer->c_str()) : nullptr;
}

class MacTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        s_calls.clear();
        s_answer = R"({"intents":[]})";
        mcp_handler::register_callback(mcp_handler::MAC_EXEC_FN, &engine);
        auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
        ASSERT_TRUE(id);
        m_agent = *id;
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::MAC_EXEC_FN, nullptr);
        RegistryTest::TearDown();
    }
    // A call as a front door hands it on, from the agent's own pane unless said otherwise.
    std::pair<bool, std::string> call(json arguments, bool proven = true, const std::string& name = "brek_mac") {
        arguments["from_session_id"] = m_agent;
        const auto answer = brek::testing::door_call(name, arguments, proven);
        return {!answer.error, answer.text};
    }
    // The guidance a failed run comes back with (null when the answer came back without one).
    json guidance_for(const json& intent, const json& answer) {
        s_answer = answer.dump();
        json arguments = {{"action", "run"}};
        if (!intent.is_null()) arguments["intent"] = intent;
        auto [ok, text] = call(arguments);
        EXPECT_TRUE(ok) << text;
        const json back = json::parse(text, nullptr, false);
        if (!back.is_object() || !back.contains("ask_user_for_permission")) {
            EXPECT_EQ(text, answer.dump(2)) << "an answer without guidance comes back as the engine gave it";
            return nullptr;
        }
        EXPECT_EQ(text, back.dump(2));
        return back["ask_user_for_permission"];
    }
    int64_t m_agent = 0;
};

}  // namespace

TEST_F(MacTool, TheEngineIsAskedInTheProvenCallersName) {
    const std::string session = "Session " + std::to_string(m_agent);
    const struct {
        json arguments;
        bool proven;
        std::string action;
        json payload;
    } cases[] = {
        {json::object(),
         true,
         "list",
         {{"args", json::object()}, {"caller", session}, {"domain", nullptr}, {"intent", nullptr}}},
        {{{"action", 7}, {"domain", "calendar"}},
         true,
         "list",
         {{"args", json::object()}, {"caller", session}, {"domain", "calendar"}, {"intent", nullptr}}},
        {{{"action", "run"}, {"intent", "calendar.read"}, {"args", {{"from", "2026-09-25"}}}},
         true,
         "run",
         {{"args", {{"from", "2026-09-25"}}}, {"caller", session}, {"domain", nullptr}, {"intent", "calendar.read"}}},
        // Whatever the arguments claim, a caller nobody proved is nobody in particular.
        {{{"action", "Permissions"}, {"from_session", "boss"}, {"args", "x"}},
         false,
         "Permissions",
         {{"args", "x"}, {"caller", "An agent"}, {"domain", nullptr}, {"intent", nullptr}}},
    };
    for (const auto& c : cases) {
        s_calls.clear();
        auto [ok, text] = call(c.arguments, c.proven);
        ASSERT_TRUE(ok) << text;
        EXPECT_EQ(text, "{\n  \"intents\": []\n}");
        ASSERT_EQ(s_calls.size(), 1u);
        EXPECT_EQ(s_calls[0].first, c.action);
        EXPECT_EQ(s_calls[0].second, c.payload.dump()) << c.arguments.dump();
    }
    s_answer = "plain words";
    EXPECT_EQ(call(json::object(), true, "mac"), std::make_pair(true, std::string("plain words")));
}

TEST_F(MacTool, AFailedRunTellsTheAgentHowToGetTheGrant) {
    const std::string later =
        "Call mac {action:\"permissions\", args:{open:true}}, wait for the user to say done, then run the same mac "
        "call again.";
    const struct {
        json intent;
        json answer;
        json guidance;
    } cases[] = {
        {"calendar.read",
         {{"error", "no access"},
          {"intent", "calendar.read"},
          {"needs_permission", {{{"service", "calendar"}, {"state", "not_determined"}}}}},
         {{"permission", "Calendar"},
          {"state", "not_determined"},
          {"say", "To read your calendar I need Calendar access. Your desktop will ask now: click Allow."},
          {"then", "Run the same mac call again now; the desktop shows its prompt during the call."},
          {"how", "macos_prompt"}}},
        {"reminders.create",
         {{"error", 1}, {"auth_status", "denied"}},
         {{"permission", "Reminders"},
          {"state", "denied"},
          {"say",
           "To see and set your reminders I need Reminders access. Click Allow for Reminders in the window I'm "
           "opening."},
          {"then", later},
          {"how", "permissions_window"}}},
        // Without the dot the intent is no reminders intent.
        {"reminders",
         {{"error", 1}, {"auth_status", "undetermined_x"}},
         {{"permission", "Calendar"},
          {"state", "undetermined_x"},
          {"say", "To read your calendar I need Calendar access. Your desktop will ask now: click Allow."},
          {"then", "Run the same mac call again now; the desktop shows its prompt during the call."},
          {"how", "macos_prompt"}}},
        // Full Disk Access is always granted by hand, even before it was ever asked for.
        {nullptr,
         {{"error", "x"},
          {"needs_permission", {{{"service", "fullDisk"}, {"state", "undetermined"}}, {{"service", "contacts"}}}},
          {"ask_user_for_permission", "old"}},
         {{"permission", "Full Disk Access"},
          {"state", "undetermined"},
          {"say",
           "To read your Messages I need Full Disk Access. Click + in the window I'm opening and choose Brek; "
           "Brek restarts after."},
          {"then", later},
          {"how", "permissions_window"}}},
        {"mail.read",
         {{"error", true}, {"needs_permission", {{{"service", "automationMail"}, {"state", 3}}}}},
         {{"permission", "Automation for Mail"},
          {"state", ""},
          {"say",
           "To read and draft your mail I need permission to use Mail. Click Allow for Automation for Mail in "
           "the window I'm opening."},
          {"then", later},
          {"how", "permissions_window"}}},
        // Answers that are not a failure for want of a known grant come back as they were.
        {"calendar.read", {{"error", 1}, {"auth_status", "authorized"}}, nullptr},
        {"calendar.read", {{"error", 1}, {"auth_status", "full_access"}}, nullptr},
        {"calendar.read", {{"events", json::array()}, {"auth_status", "denied"}}, nullptr},
        {"calendar.read", {{"error", 1}, {"needs_permission", {{{"service", "camera"}}}}}, nullptr},
        {"calendar.read", {{"error", 1}, {"needs_permission", {{{"state", "denied"}}}}}, nullptr},
        {"calendar.read", {{"error", 1}, {"needs_permission", json::array()}, {"other", 2}}, nullptr},
    };
    for (const auto& c : cases) {
        json expected = c.guidance;
        EXPECT_EQ(guidance_for(c.intent, c.answer), expected) << c.answer.dump();
    }
    // The rest of the answer stays beside the guidance.
    const json answer = {{"error", "no access"}, {"intent", "calendar.read"}, {"auth_status", "denied"}};
    s_answer = answer.dump();
    const json back = json::parse(call({{"action", "run"}}).second);
    EXPECT_EQ(back["error"], "no access");
    EXPECT_EQ(back["ask_user_for_permission"]["permission"], "Calendar");
}

TEST_F(MacTool, OnlyARunGetsGuidance) {
    const std::string answer =
        R"({"error":"x","needs_permission":[{"service":"calendar","state":"denied"}],"open":true})";
    s_answer = answer;
    auto [ok, text] = call({{"action", "permissions"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(text, json::parse(answer).dump(2));
    s_answer = "not json {";
    EXPECT_EQ(call({{"action", "run"}}), std::make_pair(true, std::string("not json {")));
}

TEST_F(MacTool, RefusalsAndEngineFailures) {
    // An error object of the engine fails the call and never gets guidance.
    s_answer = R"({"error":"Calendar access denied","auth_status":"denied"})";
    EXPECT_EQ(call({{"action", "run"}, {"intent", "calendar.read"}}),
              std::make_pair(false, std::string("mac: Calendar access denied")));
    s_answer.reset();
    EXPECT_EQ(call({{"action", "list"}}), std::make_pair(false, std::string("mac: no result")));
    mcp_handler::register_callback(mcp_handler::MAC_EXEC_FN, nullptr);
    EXPECT_EQ(call(json::object()),
              std::make_pair(false, std::string("mac not available (callback not registered — is the app running?)")));

    mcp_handler::register_callback(mcp_handler::MAC_EXEC_FN, &engine);
    s_calls.clear();
    const auto relayed = brek::testing::relayed_call("mac", {{"action", "run"}}, " studio ");
    EXPECT_TRUE(relayed.error);
    EXPECT_EQ(relayed.text,
              "mac: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    EXPECT_TRUE(s_calls.empty());
}
