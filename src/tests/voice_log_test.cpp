#include "voice_log/voice_log.h"

#include "base/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

namespace brek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<json> lines_of(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

fs::path today_file() {
    return voice_log::log_dir() / (voice_log::strftime("%Y-%m-%d", voice_log::Zone::Local) + ".jsonl");
}

class VoiceLog : public ::testing::Test {
protected:
    void SetUp() override { voice_log::detail::reset(); }
    testing::TempHome home;
};

TEST_F(VoiceLog, LinesCarryTheCallersMembersOrItsRawText) {
    EXPECT_EQ(voice_log::log_dir(), home.path() / ".local" / "share" / "BrekTerminal" / "voice-log");
    voice_log::append("route", R"({"text":"hi","kind":"theirs","at":"then","z":1})");
    voice_log::append("heard", "not json");
    voice_log::append("heard", "[1,2]");
    const auto lines = lines_of(today_file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["kind"], "route");
    EXPECT_EQ(lines[0]["text"], "hi");
    EXPECT_NE(lines[0]["at"], "then");
    EXPECT_EQ(lines[1], (json{{"raw", "not json"}, {"kind", "heard"}, {"at", lines[1]["at"]}}));
    EXPECT_EQ(lines[2]["raw"], "[1,2]");

    // Compact, keys in order, time in UTC with milliseconds.
    std::ifstream in(today_file());
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with(R"({"at":")")) << first;
    EXPECT_NE(first.find(R"(","kind":"route","text":"hi","z":1})"), std::string::npos) << first;
    const std::string at = lines[0]["at"];
    ASSERT_EQ(at.size(), 24u);
    EXPECT_EQ(at.substr(19, 1), ".");
    EXPECT_EQ(at.back(), 'Z');

    struct stat st {};
    ASSERT_EQ(::stat(today_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(voice_log::log_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VoiceLog, FinalLinesMeasureTheGapFromTheLastFinal) {
    voice_log::append("final", R"({"gap_prev_ms":5})");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    voice_log::append("route", R"({"gap_prev_ms":5})");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    voice_log::append("final", "{}");
    const auto lines = lines_of(today_file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].contains("gap_prev_ms"));  // the first after a start has none
    EXPECT_EQ(lines[1]["gap_prev_ms"], 5);           // not ours to touch
    const int64_t gap = lines[2]["gap_prev_ms"];
    EXPECT_GE(gap, 300);
    EXPECT_LT(gap, 5000);
}

TEST_F(VoiceLog, TheDayIsLocalWhileTheTimeIsUtc) {
    // Fourteen hours east of UTC the local date is a day ahead from 10:00
    // UTC on, twelve hours west it is a day behind until 12:00 UTC: one of
    // the two differs from the UTC date whenever the test runs.
    const int utc_hour = std::stoi(voice_log::strftime("%H", voice_log::Zone::Utc));
    ::setenv("TZ", utc_hour >= 10 ? "EAST-14" : "WEST+12", 1);
    ::tzset();
    voice_log::append("heard", "{}");
    const auto files = std::distance(fs::directory_iterator(voice_log::log_dir()), fs::directory_iterator());
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(fs::exists(today_file()));
    const std::string at = lines_of(today_file())[0]["at"];
    const std::string utc_day = voice_log::strftime("%Y-%m-%d", voice_log::Zone::Utc);
    EXPECT_EQ(at.substr(0, 10), utc_day);
    EXPECT_NE(voice_log::strftime("%Y-%m-%d", voice_log::Zone::Local), utc_day);
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(VoiceLog, LinesFromManyThreadsNeverInterleave) {
    const std::string pad(3000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) voice_log::append("t", json{{"t", t}, {"i", i}, {"pad", pad}}.dump());
        });
    for (auto& th : threads) th.join();
    const auto lines = lines_of(today_file());  // each line must parse whole
    ASSERT_EQ(lines.size(), 1600u);
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) seen.emplace(l["t"].get<int>(), l["i"].get<int>());
    EXPECT_EQ(seen.size(), 1600u);
}

}  // namespace
}  // namespace brek
