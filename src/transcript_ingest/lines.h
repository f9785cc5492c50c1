#pragma once
// One line of a Claude Code transcript (a parsed JSON object) as what the
// central stream keeps of it: at most one turn, the tool events of its content
// blocks, whether it ends the agent's turn, and its time. Pure functions; a
// line that does not fit yields nothing. The text helpers here (white space,
// cutting to a number of characters, the two ISO-8601 readers) are shared
// with the Codex reader, the failure watch and the backfill.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::transcript_ingest {

struct TranscriptTurn {
    std::string role;  // "human" or "agent"
    std::string text;  // trimmed, never empty
    double at = 0;     // 0: the line has no readable time
};

struct Event {
    std::string kind;  // "tool_use" or "tool_result"
    std::string text;  // at most 300 characters
    std::string key;   // "{uuid}:{block index}"
    double ts = 0;
};

std::optional<TranscriptTurn> parse_turn(const nlohmann::json& line);
std::vector<Event> parse_events(const nlohmann::json& line);
bool is_turn_end(const nlohmann::json& line);
std::string extract_text(const nlohmann::json& content);
std::string compact_preview(const nlohmann::json& value);

// At most 300 characters (Unicode scalar values), no mark added.
inline constexpr size_t kPreviewChars = 300;
std::string truncate(std::string_view text);
// The first `max_chars` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t max_chars);
size_t char_count(std::string_view text);

// Lenient reader: "YYYY-MM-DDTHH:MM:SS[.f]Z", pieces read as numbers without range tests.
std::optional<double> parse_iso8601(std::string_view text);
// Strict reader of exactly YYYY-MM-DDTHH:MM:SS[.fraction]Z.
std::optional<double> parse_iso_utc(std::string_view text);

// Unicode white space.
bool is_white(char32_t c);
// Runs of white space as one blank, none at either end.
std::string collapse_white(std::string_view text);
// White space removed at both ends (Unicode), and at the start only.
std::string trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);

// Seconds since the Unix epoch now, as the stored times are.
double now_seconds();

}  // namespace brek::transcript_ingest
