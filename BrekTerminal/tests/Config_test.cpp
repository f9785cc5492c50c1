#include "Config.h"
#include "ConfigLayers.h"
#include "ConfigSamples.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json defaultObject() { return ConfigCodec::encode(Config::builtInDefault()); }

}  // namespace

TEST(ConfigRecord, BuiltInDefaultEncodesRequiredKeysOnlyAndDecodesBack) {
    const json j = defaultObject();
    for (const char* key : {"machines", "pinnedProjects", "projectsBasePath", "fontFamily", "fontSize", "cursorStyle",
                            "cursorBlink", "keyBindings"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j.size(), 8u) << j.dump();
    EXPECT_EQ(j["machines"][0]["machineUUID"], "");
    EXPECT_EQ(j["machines"][0]["type"], "local");
    EXPECT_EQ(j["keyBindings"].size(), 9u);
    EXPECT_EQ(j["keyBindings"][1]["modifiers"], json({"cmd", "shift"}));
    EXPECT_EQ(j["keyBindings"][1]["action"], "splitHorizontal");
    auto back = ConfigCodec::decode(j);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, Config::builtInDefault());
    EXPECT_TRUE(ConfigCodec::serialize(j).find("null") == std::string::npos);
}

TEST(ConfigRecord, WholeRecordFailsOnAnyBadKeyAndNamesIt) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"missing keyBindings", [](json& j) { j.erase("keyBindings"); }, "keyBindings"},
        {"null required", [](json& j) { j["fontFamily"] = nullptr; }, "fontFamily"},
        {"unknown action", [](json& j) { j["keyBindings"][0]["action"] = "explode"; }, "keyBindings"},
        {"unknown transport",
         [](json& j) {
             j["machines"][0]["transports"] = json::array({{{"kind", "carrier-pigeon"}, {"host", "h"}, {"port", 1}, {"prefBias", 0}}});
         },
         "machines"},
        {"size as text", [](json& j) { j["fontSize"] = "15"; }, "fontSize"},
        {"optional of wrong type", [](json& j) { j["voiceModeEnabled"] = "yes"; }, "voiceModeEnabled"},
        {"fractional port", [](json& j) { j["mcpHttpPort"] = 8080.5; }, "mcpHttpPort"},
        {"shortcut value not text", [](json& j) { j["shortcuts"] = {{"mute", 3}}; }, "shortcuts"},
    };
    for (const auto& c : cases) {
        json j = defaultObject();
        c.spoil(j);
        auto r = ConfigCodec::decode(j);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.key), std::string::npos) << c.what << ": " << r.error().message;
    }
}

TEST(ConfigRecord, ReadsLeniently) {
    json j = defaultObject();
    j["machines"].push_back({{"id", "box"}, {"label", "Box"}, {"type", "tailscaleSsh"}, {"color", "#112233"}, {"port", 22.0}});
    j["machines"].push_back({{"id", "odd"}, {"label", "Odd"}, {"type", "carrier"}, {"color", "#000000"}});
    j["voiceModeEnabled"] = nullptr;
    j["someFutureKey"] = 42;
    auto c = ConfigCodec::decode(j);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_EQ(c->machines.size(), 3u);
    EXPECT_EQ(c->machines[1].type, MachineType::ssh);
    EXPECT_EQ(c->machines[1].port, 22);
    EXPECT_EQ(c->machines[2].type, MachineType::local);
    EXPECT_FALSE(c->voiceModeEnabled);
    const json out = ConfigCodec::encode(*c);
    EXPECT_EQ(out["machines"][1]["type"], "ssh");
    EXPECT_EQ(out["machines"][2]["type"], "local");
    EXPECT_EQ(out["machines"][1]["machineUUID"], "");
    EXPECT_FALSE(out.contains("voiceModeEnabled"));
    EXPECT_FALSE(out.contains("someFutureKey"));
}

TEST(ConfigRecord, LenientDecodingKeepsTheBaseOnlyForDamagedKeys) {
    json j = defaultObject();
    j["fontSize"] = "huge";
    j["cursorStyle"] = "line";
    j["keyBindings"][0]["action"] = "nope";
    j["mcpHttpPort"] = 9000;
    Config base = Config::builtInDefault();
    std::vector<std::string> dropped;
    auto c = ConfigCodec::decodeLenient(j, base, dropped);
    ASSERT_TRUE(c);
    EXPECT_EQ(dropped, (std::vector<std::string>{"fontSize", "keyBindings"}));
    EXPECT_EQ(c->fontSize, 15.0);
    EXPECT_EQ(c->keyBindings, Config::builtInKeyBindings());
    EXPECT_EQ(c->cursorStyle, "line");
    EXPECT_EQ(c->mcpHttpPort, 9000);
    EXPECT_FALSE(ConfigCodec::decodeLenient(json::array(), base, dropped));
}

TEST(ConfigRecord, ProjectFolders) {
    EXPECT_EQ(Config::cleanFolders({"/a/", "/a", " /a ", "", "\n"}), (std::vector<std::string>{"/a/", "/a"}));

    Config c = Config::builtInDefault();
    c.setProjectFolders({"   ", ""});
    EXPECT_EQ(c.projectsBasePath, "~/projects");
    EXPECT_EQ(c.projectFolders, (std::vector<std::string>{"~/projects"}));

    c.setProjectFolders({"  /work/one \n", "/work/two", "/work/one"});
    EXPECT_EQ(c.projectFolders, (std::vector<std::string>{"/work/one", "/work/two"}));
    EXPECT_EQ(c.projectsBasePath, "/work/one");

    Machine m;
    EXPECT_EQ(m.projectPaths({"/base"}), (std::vector<std::string>{"/base"}));
    m.projectsBasePath = " /own ";
    m.scanPaths = std::vector<std::string>{"/own", "", "/more"};
    EXPECT_EQ(m.projectPaths({"/base"}), (std::vector<std::string>{"/own", "/more"}));
}

TEST(ConfigRecord, FullMachineRoundTrips) {
    Config c = Config::builtInDefault();
    const Machine m = fullSshMachine();
    c.machines.push_back(m);
    c.pinnedProjects.push_back({"p1", "Proj", "studio", "/x"});
    c.shortcuts = std::map<std::string, std::string>{{"mute", "off"}};
    c.fontSize = 13.5;
    const json j = ConfigCodec::encode(c);
    EXPECT_FALSE(j["machines"][1]["portForwards"][0].contains("description"));
    EXPECT_EQ(j["machines"][1]["transports"][0]["kind"], "tailscale");
    auto back = ConfigCodec::decode(json::parse(ConfigCodec::serialize(j)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
}

TEST(ConfigLayersOps, UserDiffAndEffective) {
    const json defaults = {{"fontSize", 15}, {"cursorStyle", "block"}, {"meshPort", 54323}, {"shortcuts", {{"a", "1"}, {"b", "2"}}}};
    // Equal to the default (15 == 15.0) is left out unless kept; a default the
    // merged file lacks is marked removed; secrets and essentials never appear.
    const json merged = {{"fontSize", 15.0}, {"openaiApiKey", "sk-1"}, {"meshPort", 1}, {"shortcuts", {{"a", "9"}}}};
    EXPECT_EQ(ConfigLayers::userDiff(merged, defaults, json::object()),
              json({{"cursorStyle", nullptr}, {"shortcuts", {{"a", "9"}}}}));
    EXPECT_EQ(ConfigLayers::userDiff(merged, defaults, json({{"fontSize", 1}}))["fontSize"], 15.0);

    const json user = {{"cursorStyle", nullptr}, {"shortcuts", {{"a", "9"}}}, {"openaiApiKey", "stolen"}, {"meshPort", 7}};
    const json secrets = {{"openaiApiKey", "sk-real"}, {"telegramBotToken", nullptr}};
    const json eff = ConfigLayers::effective(defaults, user, &secrets);
    EXPECT_FALSE(eff.contains("cursorStyle"));
    EXPECT_EQ(eff["shortcuts"], json({{"a", "9"}}));  // replaced whole, not merged
    EXPECT_EQ(eff["openaiApiKey"], "sk-real");
    EXPECT_FALSE(eff.contains("telegramBotToken"));
    EXPECT_EQ(eff["meshPort"], 54323);

    json withEssential = {{"meshPort", 1}, {"mcpHttpPort", 2}, {"operatorEnabled", true}};
    ConfigLayers::enforceEssential(withEssential, defaults);
    EXPECT_EQ(withEssential, json({{"meshPort", 54323}}));

    EXPECT_EQ(ConfigLayers::diffKeys(json({{"a", 1}, {"b", 2}}), json({{"b", 2.0}, {"c", 3}})),
              (std::vector<std::string>{"a", "c"}));
}

TEST(ConfigLayersOps, DiskViewFollowsHandEditsOfTheUserFile) {
    const json defaults = {{"fontSize", 15}, {"cursorStyle", "block"}};
    const json merged = {{"fontSize", 18}, {"cursorStyle", "line"}, {"theme", "x"}};
    const json lastUser = {{"fontSize", 18}, {"cursorStyle", "line"}, {"theme", "x"}};
    // Unedited key: the merged value stands even where the user file differs from it.
    EXPECT_EQ(ConfigLayers::diskView(merged, json({{"fontSize", 18}, {"cursorStyle", "line"}, {"theme", "x"}}), lastUser,
                                     defaults),
              merged);
    // Edited, removed by null, and lines deleted by hand.
    const json view = ConfigLayers::diskView(merged, json({{"fontSize", 20}, {"cursorStyle", nullptr}}), lastUser, defaults);
    EXPECT_EQ(view, json({{"fontSize", 20}}));
    const json deleted = ConfigLayers::diskView(merged, json::object(), lastUser, defaults);
    EXPECT_EQ(deleted, json({{"fontSize", 15}, {"cursorStyle", "block"}}));
    // Without a merged file the user file over the defaults.
    EXPECT_EQ(ConfigLayers::diskView(std::nullopt, json({{"cursorStyle", "bar"}}), json({{"cursorStyle", "bar"}}), defaults),
              json({{"fontSize", 15}, {"cursorStyle", "bar"}}));
}

TEST(ConfigLayersOps, MergeKeepsTheDisksNewerValues) {
    const json atLastSave = {{"a", 1}, {"b", 1}, {"gone", 1}, {"same", 1}};
    const json memory = {{"a", 1}, {"b", 2}, {"same", 1}, {"fresh", 1}};
    const json disk = {{"a", 5}, {"b", 5}, {"gone", 1}, {"diskOnly", 1}};
    const json m = ConfigMerge::merged(memory, atLastSave, disk);
    EXPECT_EQ(m, json({{"a", 5}, {"b", 2}, {"same", 1}, {"fresh", 1}, {"diskOnly", 1}}));
    EXPECT_EQ(ConfigMerge::keptFromDisk(memory, m), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ConfigMerge::merged(memory, atLastSave, std::nullopt), memory);
}
