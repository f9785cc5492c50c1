#include "manager_call/manager_call.h"
#include "phone/phone.h"
#include "tests/phone_fixture.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

using namespace brek;

namespace {

class Phone : public brek::testing::PhoneTest {};

char* dup(const char* text) { return ::strdup(text); }

}  // namespace

TEST_F(Phone, PreferencesFallBackToTheDefaultsOnAnyFault) {
    phone::Prefs quiet;
    quiet.quiet = true;
    phone::Prefs calls_off;
    calls_off.calls = false;
    struct Case {
        const char* text;
        phone::Prefs want;
    } cases[] = {
        {"{}", phone::Prefs{}},
        {"{\"quiet\": true}", quiet},
        {"{\"calls\": \"no\", \"quiet\": true}", phone::Prefs{}},    // wrong type: the whole file goes
        {"{\"quiet\": true, \"quiet\": true}", phone::Prefs{}},      // a member given twice
        {"{\"quiet_from\": 2200, \"quiet\": true}", phone::Prefs{}},
        {"not json", phone::Prefs{}},
        {"[false]", calls_off},                                       // positional, declaration order
        {"[true, false, \"a\", \"b\", true, true, 1]", phone::Prefs{}},
        {"{\"quiet\": true, \"other\": 5}", quiet},
    };
    for (const auto& c : cases) EXPECT_EQ(phone::parse(c.text), c.want) << c.text;
    EXPECT_EQ(phone::load(), phone::Prefs{});  // no file
    write("phone-prefs.json", "{\"notify_questions\": false}");
    EXPECT_FALSE(phone::load().notify_questions);
    ::unsetenv("HOME");
    EXPECT_FALSE(phone::prefs_path());
    EXPECT_EQ(phone::load(), phone::Prefs{});
}

TEST_F(Phone, TimesAndTheCallGate) {
    struct Time {
        const char* text;
        std::optional<uint32_t> minute;
    } times[] = {{"7:5", 425},  {"07:05", 425},  {"007:05", 425}, {" 07:05 ", 425}, {"+7:05", 425},
                 {"24:00", {}}, {"12:60", {}},   {"07:00:00", {}}, {"7 :05", {}},    {"10pm", {}},
                 {":05", {}},   {"25:00", {}}};
    for (const auto& t : times) EXPECT_EQ(phone::minutes(t.text), t.minute) << t.text;

    auto quiet = [](const char* from, const char* to) {
        phone::Prefs p;
        p.quiet = true;
        p.quiet_from = from;
        p.quiet_to = to;
        return p;
    };
    struct Gate {
        phone::Prefs prefs;
        uint32_t minute;
        const char* result;  // nullptr: allowed
    } gates[] = {
        {quiet("22:00", "07:00"), 1320, "quiet_hours"}, {quiet("22:00", "07:00"), 0, "quiet_hours"},
        {quiet("22:00", "07:00"), 419, "quiet_hours"},  {quiet("22:00", "07:00"), 420, nullptr},
        {quiet("22:00", "07:00"), 1319, nullptr},       {quiet("13:00", "14:00"), 780, "quiet_hours"},
        {quiet("13:00", "14:00"), 840, nullptr},        {quiet("09:00", "9:00"), 540, nullptr},
        {quiet("10pm", "07:00"), 0, nullptr},           {quiet("25:00", "07:00"), 0, nullptr},
    };
    for (const auto& g : gates) {
        auto refusal = phone::call_gate(g.prefs, g.minute);
        if (!g.result) {
            EXPECT_FALSE(refusal) << g.prefs.quiet_from << " " << g.minute;
        } else {
            ASSERT_TRUE(refusal) << g.prefs.quiet_from << " " << g.minute;
            EXPECT_EQ((*refusal)["result"], g.result);
        }
    }
    auto q = phone::call_gate(quiet("22:00", "07:00"), 0);
    EXPECT_EQ((*q)["detail"], "the user's quiet hours (22:00-07:00, Settings \u2192 Phone); send a notification instead");
    auto off = quiet("22:00", "07:00");
    off.calls = false;
    auto refused = phone::call_gate(off, 600);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (nlohmann::json{{"detail", "the user turned off calls from Brek (Settings \u2192 Phone); send a "
                                                    "notification instead"},
                                         {"result", "calls_off"}}));
}

TEST_F(Phone, NotificationKindsFollowTheirSwitches) {
    phone::Prefs p;
    p.notify_done = false;
    p.notify_questions = false;
    EXPECT_FALSE(phone::allow_notify(p, "build"));
    EXPECT_FALSE(phone::allow_notify(p, "idle"));
    EXPECT_FALSE(phone::allow_notify(p, "claude-stop"));
    EXPECT_FALSE(phone::allow_notify(p, "human-gate"));
    EXPECT_TRUE(phone::allow_notify(p, "Build"));
    EXPECT_TRUE(phone::allow_notify(p, "anything"));
}

TEST_F(Phone, TestCallLogIsPrivateAndOneLinePerCall) {
    std::filesystem::create_directories(m_dir / ".brek");
    phone::log_test_call("answered");
    phone::log_test_call("missed");
    const std::string log = read("phone-test-calls.log");
    EXPECT_EQ(mode("phone-test-calls.log"), 0600u);
    const auto first = log.substr(0, log.find('\n') + 1);
    EXPECT_EQ(first.size(), 19 + std::string(" who=user (Settings \u2192 Phone, Test call) result=answered\n").size());
    EXPECT_NE(first.find(" who=user (Settings \u2192 Phone, Test call) result=answered\n"), std::string::npos);
    EXPECT_NE(log.find("result=missed\n"), std::string::npos);
}

TEST_F(Phone, PushesNeedTheAppsSenderAndReadItsAnswer) {
    auto none = manager_call::apns_send(nlohmann::json{{"token", "t"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "this build has no APNs sender (the app did not register one)");

    static std::string s_seen;
    manager_call::set_apns_fn([](const char* request) -> char* {
        s_seen = request;
        return dup("ok");
    });
    auto not_json = manager_call::apns_send(nlohmann::json{{"b", 1}, {"a", "x\u0001"}});
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().message, "the APNs sender answered \"ok\"");
    EXPECT_EQ(s_seen, "{\"a\":\"x\\u0001\",\"b\":1}");

    manager_call::set_apns_fn([](const char*) -> char* { return nullptr; });
    EXPECT_EQ(manager_call::apns_send({}).error().message, "the APNs sender returned nothing");
    manager_call::set_apns_fn([](const char*) -> char* { return dup("[1,2]"); });
    auto array = manager_call::apns_send({});
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->is_array());
}

TEST_F(Phone, TokenFilesAreReadSortedAndRewrittenWhole) {
    write("alert_tokens.json", "{\"bb\": \"production\", \"aa\": \"sandbox\", \"cc\": 5}");
    using Tokens = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(manager_call::tokens_in("alert_tokens.json"), (Tokens{{"aa", "sandbox"}, {"bb", "production"}}));
    EXPECT_TRUE(manager_call::tokens_in("../alert_tokens.json").empty());
    manager_call::drop_token("alert_tokens.json", "bb");
    EXPECT_EQ(read("alert_tokens.json"), "{\n  \"aa\": \"sandbox\",\n  \"cc\": 5\n}");
    EXPECT_EQ(mode("alert_tokens.json"), 0600u);
    manager_call::drop_token("alert_tokens.json", "aa");
    manager_call::drop_token("alert_tokens.json", "cc");
    EXPECT_EQ(read("alert_tokens.json"), "{}");
    manager_call::drop_token("voip_tokens.json", "zz");  // missing file: created holding the empty object
    EXPECT_EQ(read("voip_tokens.json"), "{}");
    write("voip_tokens.json", "not json");
    EXPECT_TRUE(manager_call::tokens_in("voip_tokens.json").empty());
}
