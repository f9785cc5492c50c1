#include "voices/voices.h"
#include "voice_cues/voice_cues.h"
#include "world/world.h"

#include "digest.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace brek {
namespace {

using nlohmann::json;

// The events of one kind emitted since `since`.
std::vector<json> events_since(uint64_t since, const std::string& kind) {
    std::vector<json> out;
    const auto r = world::resume(world::epoch(), since);
    if (const auto* ev = std::get_if<world::ResumeEvents>(&r))
        for (const auto& e : ev->events)
            if (e.kind == kind) out.push_back(e.payload);
    return out;
}

std::string g_asked;
char* app_switch(const char* id) {
    g_asked = id;
    return ::strdup("switching");
}
char* app_silent(const char*) {
    return nullptr;
}

TEST(Voices, AListIsAnnouncedOnlyWhenItChanges) {
    testing::LogCapture logs;
    const uint64_t base = world::current_seq();
    EXPECT_TRUE(voices::snapshot().is_null());
    EXPECT_TRUE(voices::set_json(R"({"rows":[{"id":"a","name":"A"}],"active":"a","pending":null})"));
    EXPECT_TRUE(voices::set_json(R"({"pending":null,"active":"a","rows":[{"name":"A","id":"a"}]})"));
    EXPECT_EQ(events_since(base, "voices").size(), 1u);
    EXPECT_EQ(voices::snapshot()["rows"][0]["name"], "A");

    for (const char* bad :
         {R"({"active":"a"})", R"({"rows":{},"active":"a"})", R"({"rows":[],"active":1})", "[1]", "not json"})
        EXPECT_FALSE(voices::set_json(bad)) << bad;
    EXPECT_EQ(logs.warnings().size(), 5u);
    EXPECT_EQ(logs.warnings()[0], "voices: the app's list is not {rows, active}");
    EXPECT_EQ(voices::snapshot()["active"], "a");  // the earlier list stays
    EXPECT_TRUE(voices::set(json{{"rows", json::array()}, {"active", "b"}}));
    EXPECT_EQ(events_since(base, "voices").back()["active"], "b");
}

TEST(Voices, ARequestReachesTheAppOnlyForAKnownId) {
    testing::LogCapture logs;
    voices::set(json{{"rows", {{{"id", "ava"}}, {{"id", 7}}, "x"}}, {"active", "ava"}});
    EXPECT_EQ(voices::ids(voices::snapshot()), std::vector<std::string>{"ava"});

    g_asked.clear();
    voices::set_voice_set_fn(&app_switch);
    EXPECT_EQ(voices::request("zed")["status"], "unknown");
    EXPECT_EQ(voices::request("7")["status"], "unknown");  // a number id is never known
    EXPECT_TRUE(g_asked.empty());
    EXPECT_EQ(voices::request("ava"), (json{{"type", "voice_set_ack"}, {"id", "ava"}, {"status", "switching"}}));
    EXPECT_EQ(g_asked, "ava");

    voices::set_voice_set_fn(&app_silent);
    EXPECT_EQ(voices::request("ava")["status"], "unavailable");
    voices::set_voice_set_fn(nullptr);
    EXPECT_EQ(voices::request("ava")["status"], "unavailable");
    EXPECT_EQ(logs.lines().back(), "voices: the phone asked for ava: no app callback");
}

std::string wav(size_t size, const char* riff = "RIFF") {
    std::string b(size, 'x');
    std::memcpy(b.data(), riff, 4);
    std::memcpy(b.data() + 8, "WAVE", 4);
    return b;
}

TEST(VoiceCues, OnlySmallWavFilesWithAVoiceMakeAPair) {
    const struct {
        const char* voice;
        std::string muted;
        bool ok;
    } cases[] = {
        {"Ava", wav(45), true},           {"Ava", wav(voice_cues::kMaxWav), true},
        {"Ava", wav(44), false},          {"Ava", wav(voice_cues::kMaxWav + 1), false},
        {"Ava", wav(100, "RIFX"), false}, {" \t", wav(100), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voice_cues::make(c.voice, c.muted, wav(50)).has_value(), c.ok) << c.muted.size();
}

TEST(VoiceCues, TheFingerprintCoversTheVoiceAsGivenAndBothSounds) {
    testing::TempHome home;
    testing::LogCapture logs;
    const auto m = home.path() / "m.wav", u = home.path() / "u.wav", big = home.path() / "big.wav";
    std::ofstream(m) << wav(60);
    std::ofstream(u) << wav(70);
    std::ofstream(big) << wav(voice_cues::kMaxWav + 1);

    EXPECT_TRUE(voice_cues::summary().is_null());
    EXPECT_EQ(voice_cues::reply(voice_cues::active(), std::nullopt),
              (json{{"type", "voice_cues"}, {"voice", nullptr}, {"sha", nullptr}}));

    const uint64_t base = world::current_seq();
    ASSERT_TRUE(voice_cues::set_from_files("Ava", m, u));
    ASSERT_TRUE(voice_cues::set_from_files("Ava", m, u));
    ASSERT_TRUE(voice_cues::set_from_files(" Ava ", m, u));
    const auto events = events_since(base, "voice_cues");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["voice"], "Ava");
    EXPECT_NE(events[0]["sha"], events[1]["sha"]);

    const auto cues = voice_cues::active();
    ASSERT_TRUE(cues);
    std::string material = std::string(" Ava ") + '\0' + wav(60) + '\0' + wav(70);
    EXPECT_EQ(cues->sha, digest::sha256_hex(material).substr(0, 16));
    EXPECT_EQ(voice_cues::summary(), (json{{"voice", "Ava"}, {"sha", cues->sha}}));

    const auto same = voice_cues::reply(cues, cues->sha);
    EXPECT_EQ(same["unchanged"], true);
    EXPECT_FALSE(same.contains("muted_b64"));
    const auto fresh = voice_cues::reply(cues, std::nullopt);
    EXPECT_EQ(fresh["muted_b64"], digest::base64_encode(wav(60)));
    EXPECT_EQ(fresh["unmuted_b64"], digest::base64_encode(wav(70)));

    EXPECT_FALSE(voice_cues::set_from_files("Ava", big, u));
    EXPECT_FALSE(voice_cues::set_from_files("Ava", home.path() / "none.wav", u));
    EXPECT_FALSE(voice_cues::set_from_files("", m, u));
    const auto w = logs.warnings();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "voice_cues: could not read " + big.string() + " / " + u.string());
    EXPECT_EQ(w[2], "voice_cues: " + m.string() + " / " + u.string() + " are not small WAV files");
    EXPECT_EQ(voice_cues::active()->sha, cues->sha);
}

}  // namespace
}  // namespace brek
