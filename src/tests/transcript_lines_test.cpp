#include "transcript_ingest/lines.h"
#include "transcript_ingest/usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek::transcript_ingest;
using nlohmann::json;

namespace {

TEST(TranscriptLines, TurnsByLineType) {
    struct Case {
        const char* line;
        std::optional<std::pair<std::string, std::string>> want;  // role, text
    } cases[] = {
        {R"({"type":"user","message":{"content":"  hello \n"}})", {{"human", "hello"}}},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"Bash"},
            {"type":"text","text":"b"}]}})",
         {{"agent", "a\nb"}}},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})", std::nullopt},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", std::nullopt},
        {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"later","origin":{"kind":"human"}}})",
         {{"human", "later"}}},
        {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"x","origin":{"kind":"task"}}})",
         std::nullopt},
        {R"({"type":"system","subtype":"local_command","content":"<command-name>/clear</command-name>"})",
         {{"human", "<command-name>/clear</command-name>"}}},
        {R"({"type":"system","subtype":"informational","content":"Unknown command: /foo"})",
         {{"human", "<local-command-stdout>Unknown command: /foo</local-command-stdout>"}}},
        {R"({"type":"system","subtype":"informational","content":"Compacted"})", std::nullopt},
        {R"({"type":"queue-operation","operation":"enqueue","content":"x"})", std::nullopt},
        {R"({"message":{"content":"no type"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto turn = parse_turn(json::parse(c.line));
        if (!c.want) {
            EXPECT_FALSE(turn) << c.line;
            continue;
        }
        ASSERT_TRUE(turn) << c.line;
        EXPECT_EQ(turn->role, c.want->first);
        EXPECT_EQ(turn->text, c.want->second);
    }
    // The attachment's own time stands in for a line without one.
    const auto queued = parse_turn(json::parse(
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"q","origin":{"kind":"human"},
            "timestamp":"2025-01-31T12:34:56.5Z"}})"));
    EXPECT_EQ(queued->at, 1738326896.5);
}

TEST(TranscriptLines, EventsKeyedByBlockIndexAndCut) {
    const std::string long_result(1000, 'x');
    const json line = {
        {"type", "user"},
        {"uuid", "u-1"},
        {"timestamp", "2025-01-31T12:34:56Z"},
        {"message",
         {{"content",
           {{{"type", "text"}, {"text", "before"}},
            {{"type", "tool_result"}, {"content", "a \n\t b  " + long_result}},
            {{"type", "tool_use"}, {"name", "Bash"}},
            {{"type", "tool_use"}, {"input", {{"command", "ls -la"}}}},
            {{"type", "tool_result"}, {"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}}}}}}};
    const auto events = parse_events(line);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].key, "u-1:1");  // the text block before it uses up index 0
    EXPECT_EQ(events[0].kind, "tool_result");
    EXPECT_EQ(events[0].text, ("a b " + long_result).substr(0, 300));
    EXPECT_EQ(events[1].text, "Bash ");
    EXPECT_EQ(events[2].text, R"(? {"command":"ls -la"})");
    EXPECT_EQ(events[3].text, "one two");
    EXPECT_EQ(events[3].key, "u-1:4");
    EXPECT_EQ(events[0].ts, 1738326896);

    json no_uuid = line;
    no_uuid.erase("uuid");
    EXPECT_TRUE(parse_events(no_uuid).empty());
}

TEST(TranscriptLines, TurnEndAndTimeReaders) {
    EXPECT_TRUE(is_turn_end(json::parse(R"({"type":"assistant","message":{"stop_reason":"end_turn"}})")));
    EXPECT_TRUE(is_turn_end(json::parse(R"({"type":"assistant","message":{"stop_reason":"max_tokens"}})")));
    EXPECT_FALSE(is_turn_end(json::parse(R"({"type":"assistant","message":{"stop_reason":"tool_use"}})")));
    EXPECT_FALSE(is_turn_end(json::parse(R"({"type":"user","message":{"stop_reason":"end_turn"}})")));

    EXPECT_EQ(parse_iso8601("2025-01-31T12:34:56.5Z"), 1738326896.5);
    EXPECT_EQ(parse_iso_utc("2025-01-31T12:34:56.5Z"), 1738326896.5);
    EXPECT_EQ(parse_iso_utc("2025-01-31T12:34:56.Z"), 1738326896.0);
    EXPECT_EQ(parse_iso_utc("1969-12-31T23:59:59Z"), -1.0);
    for (const char* bad : {"2025-01-31T12:34:56+02:00", "2025-01-31 12:34:56Z", "yesterday"}) {
        EXPECT_FALSE(parse_iso8601(bad)) << bad;
        EXPECT_FALSE(parse_iso_utc(bad)) << bad;
    }
    EXPECT_FALSE(parse_iso_utc("2025-01-31T12:34:56"));  // no zone
}

TEST(TranscriptLines, WhiteSpaceAndCharacterCuts) {
    EXPECT_EQ(collapse_white("\u3000 a\u00A0\u00A0b\n"), "a b");
    EXPECT_EQ(trim_white("\u2003x y\u2029"), "x y");
    std::string s;
    for (int i = 0; i < 301; ++i) s += "\xC3\xA9";
    EXPECT_EQ(char_count(truncate(s)), 300u);
    EXPECT_EQ(truncate("short"), "short");
}

TEST(SessionUsage, StatusLineWinsWhileRecentAndOlderFiguresNeverReplace) {
    detail::reset_usage();
    note_usage(1, {50000, 1000000, 0.05, 1000, true});
    note_usage(1, {90000, 200000, 0.45, 1300, false});  // 300 s later: the status line still wins
    EXPECT_EQ(usage_for(1)->tokens, 50000);
    note_usage(1, {100000, 200000, 0.5, 1600, false});  // 600 s later: taken, with the status line's window
    EXPECT_EQ(usage_for(1)->tokens, 100000);
    EXPECT_EQ(usage_for(1)->window, 1000000);
    EXPECT_DOUBLE_EQ(usage_for(1)->fraction, 0.1);
    note_usage(1, {1, 1, 1, 1500, true});  // older, whatever its source
    EXPECT_EQ(usage_for(1)->tokens, 100000);
    note_usage(2, {250000, 200000, 1.25, 10, false});
    EXPECT_EQ(usage_for(2)->fraction, 1.0);
    EXPECT_FALSE(usage_for(3));
}

}  // namespace
