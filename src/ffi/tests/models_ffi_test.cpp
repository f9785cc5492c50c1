#include "brek.h"

#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// What the boundary itself decides; the modules' behaviour is tested in the
// core's tests.
TEST(FlatModels, NullOrInvalidArgumentsAreRefused) {
    EXPECT_EQ(brek_tembra_punct_inputs(nullptr), nullptr);
    EXPECT_EQ(brek_tembra_punct_inputs("no tokenizer loaded yet"), nullptr);
    EXPECT_FALSE(brek_voices_set_json(nullptr));
    EXPECT_FALSE(brek_voices_set_json("{\"active\":\"a\"}"));
    EXPECT_TRUE(brek_voices_set_json("{\"rows\":[{\"id\":\"a\"}],\"active\":\"a\"}"));
    brek_set_voice_set_fn(nullptr);
    EXPECT_FALSE(brek_voice_cues_set(nullptr, "/a", "/b"));
    EXPECT_FALSE(brek_voice_cues_set("Ava", "\xff", "/b"));
    EXPECT_FALSE(brek_voice_cues_set("Ava", "/nonexistent/a.wav", "/nonexistent/b.wav"));
    EXPECT_FALSE(brek_local_voice_ensure(nullptr, "Ava", "en", 8472, "", ""));
    brek_voice_log_append(nullptr, "{}");
    brek_voice_log_append("final", "\xff");
}

TEST(FlatModels, VoiceLogLinesLandInTheDataFolder) {
    brek_voice_log_append("route", "{\"text\":\"hi\"}");
    const auto dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "BrekTerminal" / "voice-log";
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    auto it = std::filesystem::directory_iterator(dir);
    ASSERT_NE(it, std::filesystem::directory_iterator());
    std::ifstream in(it->path());
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("\"kind\":\"route\",\"text\":\"hi\"}"), std::string::npos) << line;
}

TEST(FlatModels, AVoiceServiceThatIsNotShippedIsNotInstalled) {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    EXPECT_FALSE(brek_local_voice_ensure((home / "nothing-here").c_str(), "Ava", "en", 8472, "", ""));
    std::ifstream log(home / ".brek" / "model-service" / "logs" / "install.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("local-voice agent FAILED: brek-local-voice.version: "), std::string::npos) << all;
}
