#include "helpers/helpers.h"

#include "tests/home_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace brek;
using helpers::Manifest;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string user_manifest(const std::string& id, const std::string& name, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","version":1,"summary":"Helps.","role":"x.md")" + extra +
           "}";
}

std::vector<std::string> ids(const std::vector<Manifest>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

class HelpersTest : public ::testing::Test {
protected:
    brek::testing::TestHome home;
    fs::path user_dir() const { return home.home() / ".brek" / "user" / "helpers"; }
};

}  // namespace

TEST(HelperManifest, BadTextsAreRefusedWhole) {
    const std::string ok = R"({"id":"a-1","name":"A","version":2,"summary":"s","tools":["memory"],"role":"r.md")";
    EXPECT_TRUE(helpers::parse(ok + "}"));
    const std::pair<const char*, std::string> bad[] = {
        {"repeated key", ok + R"(,"name":"B"})"},
        {"version as text", R"({"id":"a","name":"A","version":"2","summary":"s","tools":["m"],"role":"r"})"},
        {"negative version", R"({"id":"a","name":"A","version":-1,"summary":"s","tools":["m"],"role":"r"})"},
        {"version above 32 bits", R"({"id":"a","name":"A","version":4294967296,"summary":"s","tools":["m"],"role":"r"})"},
        {"no tools", R"({"id":"a","name":"A","version":2,"summary":"s","role":"r"})"},
        {"empty tools", R"({"id":"a","name":"A","version":2,"summary":"s","tools":[],"role":"r"})"},
        {"a tool that is no text", R"({"id":"a","name":"A","version":2,"summary":"s","tools":[1],"role":"r"})"},
        {"upper-case id", R"({"id":"Abc","name":"A","version":2,"summary":"s","tools":["m"],"role":"r"})"},
        {"id with a slash", R"({"id":"../x","name":"A","version":2,"summary":"s","tools":["m"],"role":"r"})"},
        {"default_on as text", ok + R"(,"default_on":"yes"})"},
        {"no role", R"({"id":"a","name":"A","version":2,"summary":"s","tools":["m"]})"},
        {"not JSON", ok},
        {"an array", "[1]"},
    };
    for (const auto& [what, text] : bad) EXPECT_FALSE(helpers::parse(text)) << what;
}

TEST(HelperManifest, BuiltInsWithoutDefaultsFolderAreAppMakerThenPersonal) {
    auto list = helpers::manifests_with(std::nullopt, std::nullopt);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"app-maker", "personal"}));
    EXPECT_EQ(list[0].tools.size(), 11u);
    EXPECT_EQ(list[1].tools.size(), 15u);
    EXPECT_TRUE(list[0].mac_domains.empty());
    EXPECT_TRUE(list[1].default_on);
    EXPECT_FALSE(list[1].custom);
}

TEST_F(HelpersTest, DefaultsFolderFileReplacesOrRemovesABuiltIn) {
    const fs::path defaults = home.root() / "defaults";
    put(defaults / "helpers" / "personal.json", "{\"id\": \"personal\"");  // half a manifest
    put(defaults / "helpers" / "app-maker.json", "  \n\t");               // blank: the built-in text stays
    EXPECT_EQ(ids(helpers::manifests_in(defaults)), (std::vector<std::string>{"app-maker"}));
    put(defaults / "helpers" / "personal.json",
        R"({"id":"personal","name":"Personal","version":7,"summary":"s","tools":["mac"],"role":"r.md"})");
    auto list = helpers::manifests_in(defaults);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].version, 7u);
}

TEST_F(HelpersTest, UserManifestsFollowTheUserRules) {
    put(user_dir() / "sleep.json", user_manifest("sleep", "Sleep", R"(,"tools":["web","mac"],"mac_domains":["mail"])"));
    put(user_dir() / "money.json", user_manifest("money", "Money"));                         // no tools
    put(user_dir() / "walk.json", user_manifest("walk", "Walk", R"(,"tools":["web"])"));    // nothing allowed left
    put(user_dir() / "health.json", user_manifest("sleep-two", "Other"));                   // name unlike its id
    put(user_dir() / "personal.json", user_manifest("personal", "Mine"));                   // a built-in id
    put(user_dir() / "copy.json", user_manifest("copy", "PERSONAL"));                       // a taken name
    put(user_dir() / "facts.facts.json", user_manifest("facts.facts", "Facts"));
    put(user_dir() / "odd.JSON", user_manifest("odd", "Odd"));
    put(user_dir() / "big.json", user_manifest("big", std::string(1 << 20, 'x')));          // 1 MB of name is still text

    auto list = helpers::manifests_with(std::nullopt, home.home());
    EXPECT_EQ(ids(list), (std::vector<std::string>{"app-maker", "personal", "big", "money", "sleep", "walk"}));
    auto sleep = helpers::named("sleep", list);
    ASSERT_TRUE(sleep);
    EXPECT_EQ(sleep->tools, std::vector<std::string>{"mac"});
    EXPECT_EQ(sleep->mac_domains, (std::vector<std::string>{"calendar", "reminders"}));
    EXPECT_EQ(sleep->role, "roles/helpers/specialist.md");
    EXPECT_TRUE(sleep->custom);
    EXPECT_EQ(sleep->never, helpers::withheld_tools());
    EXPECT_EQ(helpers::named("money", list)->tools, helpers::specialist_tools());
    EXPECT_EQ(helpers::named("walk", list)->tools, helpers::specialist_tools());
    // The hidden copy still exists as a user-made manifest (it is briefed by id).
    EXPECT_EQ(ids(helpers::user_manifests_in(home.home())),
              (std::vector<std::string>{"big", "copy", "money", "sleep", "walk"}));
}

TEST(HelperLookup, NamesPathsAndToolKeys) {
    auto list = helpers::manifests_with(std::nullopt, std::nullopt);
    EXPECT_EQ(helpers::named("  app maker \t", list)->id, "app-maker");
    EXPECT_EQ(helpers::named("PERSONAL", list)->id, "personal");
    EXPECT_FALSE(helpers::named("app", list));

    const std::pair<const char*, std::optional<std::string>> paths[] = {
        {"/h/.local/share/BrekTerminal/helpers/personal", "personal"},
        {"/h/.local/share/BrekTerminal/helpers/personal///", "personal"},
        {"/x/BrekTerminal/helpers/a/BrekTerminal/helpers/b", "b"},
        {"/h/.local/share/BrekTerminal/helpers/personal/sub", std::nullopt},
        {"/h/.local/share/BrekTerminal/helpers/", std::nullopt},
        {"/h/projects/personal", std::nullopt},
    };
    for (const auto& [path, want] : paths) EXPECT_EQ(helpers::helper_for_path(path), want) << path;
    EXPECT_EQ(helpers::tool_key("brek_brek_web"), "brek_web");
}

TEST_F(HelpersTest, ToolLimitsFromAHelpersSession) {
    const std::string app_maker = (helpers::session_folder(home.home(), "app-maker")).string();
    auto refusal = helpers::gate(app_maker, "brek_web");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal,
              "App Maker is a Brek helper and does not have the `web` tool. Its tools: screen, notify_user, converse, "
              "delivery_status, resolve_delivery, search_sessions, session_name, memory, journal, goals, research. Ask "
              "Brek (converse) if the job needs more.");
    EXPECT_FALSE(helpers::gate(app_maker, "brek_screen"));
    EXPECT_TRUE(helpers::gate(app_maker, "mac"));  // in never
    EXPECT_FALSE(helpers::gate(std::nullopt, "web"));
    EXPECT_FALSE(helpers::gate("/home/me/project", "web"));
    EXPECT_FALSE(helpers::gate(helpers::session_folder(home.home(), "gone").string(), "web"));

    put(user_dir() / "health.json", user_manifest("health", "Health"));
    const std::string health = helpers::session_folder(home.home(), "health").string();
    using nlohmann::json;
    struct Case {
        json args;
        std::optional<std::string> refusal;
    };
    const std::string mail = "Health may use the `mac` tool for calendar and reminders only, not `mail`. Ask Brek "
                             "(converse) if the job needs more.";
    const Case cases[] = {
        {{{"action", "run"}, {"intent", "calendar.create"}}, std::nullopt},
        {{{"action", "run"}, {"intent", "mail.read"}}, mail},
        {{{"action", "list"}, {"intent", "mail.read"}}, std::nullopt},
        {{{"action", "run"}}, "Health may use the `mac` tool for calendar and reminders only, not ``. Ask Brek "
                              "(converse) if the job needs more."},
    };
    for (const auto& c : cases) EXPECT_EQ(helpers::gate_call(health, "brek_mac", c.args), c.refusal) << c.args.dump();
    EXPECT_TRUE(helpers::gate_call(health, "specialist", json::object()));  // withheld

    const std::string personal = helpers::session_folder(home.home(), "personal").string();
    EXPECT_FALSE(helpers::gate_call(personal, "mac", {{"action", "run"}, {"intent", "mail.read"}}));
}

TEST_F(HelpersTest, SwitchesComeFromTheSettingsFile) {
    auto list = helpers::manifests();
    const auto& personal = list[1];
    const fs::path file = home.home() / ".brek" / "helpers.json";
    const std::pair<std::string, bool> cases[] = {
        {R"({"helpers":{"personal":{"on":false}}})", false},
        {R"({"helpers":{"personal":{"on":"no"}}})", true},
        {R"({"helpers":{"personal":{"on":fal)", true},  // half-written: the defaults for this call
        {R"({"helpers":{"app-maker":{"on":false}}})", true},
    };
    for (const auto& [text, on] : cases) {
        put(file, text);
        EXPECT_EQ(helpers::is_on(personal, helpers::settings()), on) << text;
    }
    put(file, R"({"helpers":{"personal":{"on":false}}})");
    const auto listed = nlohmann::json::parse(helpers::helpers_json(helpers::manifests()));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["default_on"], true);
    const std::string first = listed[0].dump();
    EXPECT_EQ(listed[0].size(), 10u);
    EXPECT_EQ(first.find("\"role\""), std::string::npos);
    EXPECT_TRUE(helpers::helpers_json(helpers::manifests()).starts_with(R"([{"custom":false,"default_on":true,)"));
}

TEST_F(HelpersTest, BriefingsCarryStampBlocksAndTheUsersLines) {
    const std::vector<std::string> blocks = {"<!-- b:begin -->\nshared\n<!-- b:end -->\n\n"};
    auto app = helpers::briefing_in(std::nullopt, std::nullopt, "app-maker", "77", blocks);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->starts_with("<!-- prompt app-maker v2, build 77 -->\nversion: 2\n\n# You are App Maker"));
    EXPECT_TRUE(app->ends_with("\n\n<!-- b:begin -->\nshared\n<!-- b:end -->\n"));

    const fs::path defaults = home.root() / "defaults";
    put(defaults / "roles" / "helpers" / "app-maker.md", "version: 3\n\n# Mine\n");
    EXPECT_TRUE(helpers::briefing_in(defaults, std::nullopt, "app-maker", "", {})->starts_with(
        "<!-- prompt app-maker v3, build  -->\n"));
    put(defaults / "roles" / "helpers" / "app-maker.md", "version: three\n\n# Mine\n");
    EXPECT_TRUE(helpers::briefing_in(defaults, std::nullopt, "app-maker", "", {})->starts_with(
        "<!-- prompt app-maker v2, build  -->\n"));

    put(home.home() / ".brek" / "user" / "roles" / "helpers" / "personal.md", "Call me Sam.\n");
    EXPECT_TRUE(helpers::briefing_in(std::nullopt, home.home(), "personal", "", {})->ends_with("\n\nCall me Sam.\n"));

    const std::pair<std::string, std::string> topics[] = {
        {"Helps me sleep better...", "specialist for this: Helps me sleep better. You stay"},
        {" ... ", "specialist for sleep well. You stay"},
    };
    for (const auto& [summary, want] : topics) {
        put(user_dir() / "sleep.json", R"({"id":"sleep","name":"Sleep Well","version":1,"summary":")" + summary +
                                           R"(","role":"x"})");
        auto b = helpers::briefing_in(std::nullopt, home.home(), "sleep", "", {});
        ASSERT_TRUE(b);
        EXPECT_NE(b->find(want), std::string::npos) << *b;
        EXPECT_TRUE(b->starts_with("<!-- prompt sleep v1, build  -->\nversion: 1\n\n# You are Sleep Well,"));
    }
    // Hidden from the merged list by a taken name, still briefed by its id.
    put(user_dir() / "copy.json", user_manifest("copy", "Personal"));
    EXPECT_TRUE(helpers::briefing_in(std::nullopt, home.home(), "copy", "", {}));
    EXPECT_FALSE(helpers::briefing_in(std::nullopt, home.home(), "nobody", "", {}));
}

TEST(HelperBriefing, VersionLines) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"version: 4", 4u},       {"  version:+5\r\n", 5u}, {"version: x\nversion: 6", 6u},
        {"version: 4294967296", std::nullopt}, {"version:", std::nullopt}, {"version: -1", std::nullopt},
        {"# title\n", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(helpers::prompt_version(text), want) << text;
}

TEST_F(HelpersTest, BreksBlockNamesTheHelpersThatAreOn) {
    EXPECT_EQ(helpers::kMakingSpecialist.size(), 884u);
    EXPECT_EQ(helpers::brek_block({}), helpers::kMakingSpecialist);
    put(user_dir() / "health.json", user_manifest("health", "Health"));
    std::vector<Manifest> on;
    for (auto& m : helpers::manifests())
        if (m.id != "app-maker") on.push_back(m);
    const std::string block = helpers::brek_block(on);
    EXPECT_TRUE(block.starts_with("## Helpers you have\n\nThese helpers are switched on."));
    EXPECT_LT(block.find("- \"Personal\": "), block.find("- \"Health\": Helps. Handles: .\n"));
    EXPECT_NE(block.find("\nPersonal works in the background"), std::string::npos);
    EXPECT_EQ(block.find("pass the whole request to App Maker"), std::string::npos);
    EXPECT_NE(block.find("\nThe user made Health as specialists"), std::string::npos);
    EXPECT_TRUE(block.ends_with("\n\n" + std::string(helpers::kMakingSpecialist)));
}

namespace {
int s_starter_calls = 0;
int64_t s_starter_answer = 0;
int64_t starter(const char*) {
    ++s_starter_calls;
    return s_starter_answer;
}
int s_changed = 0;
void changed() { ++s_changed; }
}  // namespace

TEST_F(HelpersTest, EnsureSessionAsksTheApplication) {
    helpers::detail::reset();
    auto list = helpers::manifests();
    const Manifest app = list[0];
    auto text = [](const std::variant<int64_t, std::string>& v) { return std::get<std::string>(v); };
    EXPECT_EQ(text(helpers::ensure_session(app)), "App Maker cannot be started: Brek Terminal is not running here.");

    s_starter_calls = 0;
    helpers::set_ensure_fn(starter);
    put(home.home() / ".brek" / "helpers.json", R"({"helpers":{"personal":{"on":false}}})");
    EXPECT_EQ(text(helpers::ensure_session(list[1])),
              "Personal is switched off (Settings \xe2\x80\xba Helpers). Nothing was started or sent.");
    EXPECT_EQ(s_starter_calls, 0);

    s_starter_answer = 42;
    EXPECT_EQ(std::get<int64_t>(helpers::ensure_session(app)), 42);
    s_starter_answer = 0;
    EXPECT_EQ(text(helpers::ensure_session(app)), "App Maker could not be started. Nothing was sent.");
    helpers::set_ensure_fn(nullptr);
    EXPECT_EQ(text(helpers::ensure_session(app)), "App Maker cannot be started: Brek Terminal is not running here.");

    helpers::notify_changed();  // nothing registered: nothing happens
    helpers::set_changed_fn(changed);
    helpers::notify_changed();
    EXPECT_EQ(s_changed, 1);
    helpers::detail::reset();
}
