#include "transcript_ingest/lines.h"

#include "base/json.h"
#include "base/text.h"
#include "session_snapshot/transcript.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace brek::transcript_ingest {

using nlohmann::json;
namespace bj = brek::json;

namespace {

const json& at_path(const json& v, std::string_view a) { return brek::json::member_or_null(v, a); }

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::optional<int64_t> signed_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

double line_time(const json& line) {
    const json& ts = at_path(line, "timestamp");
    if (!ts.is_string()) return 0;
    return parse_iso8601(ts.get_ref<const std::string&>()).value_or(0);
}

}  // namespace

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string collapse_white(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, c);
        if (n == 0) n = 1, c = 0xFFFD;
        if (is_white(c)) {
            gap = !out.empty();
        } else {
            if (gap) out.push_back(' ');
            gap = false;
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string_view trim_white_start(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), c);
        if (n == 0 || !is_white(c)) break;
        text.remove_prefix(n);
    }
    return text;
}

std::string trim_white(std::string_view text) {
    text = trim_white_start(text);
    // Walk back over whole characters: find the end of the last non-white one.
    size_t end = 0, i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, c);
        if (n == 0) n = 1, c = 0xFFFD;
        i += n;
        if (!is_white(c)) end = i;
    }
    return std::string(text.substr(0, end));
}

size_t char_count(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string first_chars(std::string_view text, size_t max_chars) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == max_chars) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

std::string truncate(std::string_view text) { return first_chars(text, kPreviewChars); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<double> parse_iso8601(std::string_view text) { return session_snapshot::parse_iso8601_to_unix(text); }

std::optional<double> parse_iso_utc(std::string_view s) {
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z')
        return std::nullopt;
    const auto year = signed_decimal(s.substr(0, 4)), month = signed_decimal(s.substr(5, 2)),
               day = signed_decimal(s.substr(8, 2)), hour = signed_decimal(s.substr(11, 2)),
               minute = signed_decimal(s.substr(14, 2)), second = signed_decimal(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    double fraction = 0;
    if (s[19] == '.' && s.size() > 21) {
        const std::string digits = "0." + std::string(s.substr(20, s.size() - 21));
        double v = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) fraction = v;
    }
    return static_cast<double>(days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second) +
           fraction;
}

std::string extract_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    bool first = true;
    for (const json& block : content) {
        if (text_or_empty(at_path(block, "type")) != "text") continue;
        const json& t = at_path(block, "text");
        if (!t.is_string()) continue;
        if (!first) out.push_back('\n');
        out += t.get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::string compact_preview(const json& value) {
    std::string raw;
    if (value.is_array()) {
        bool any = false;
        for (const json& e : value) {
            const json& t = at_path(e, "text");
            if (!t.is_string()) continue;
            if (any) raw.push_back(' ');
            raw += t.get_ref<const std::string&>();
            any = true;
        }
        if (!any) raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (value.is_string()) {
        raw = value.get<std::string>();
    } else {
        raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return collapse_white(raw);
}

std::optional<TranscriptTurn> parse_turn(const json& line) {
    const std::string type = text_or_empty(at_path(line, "type"));
    TranscriptTurn turn;
    const json* when = brek::json::member(line, "timestamp");
    if (type == "assistant") {
        turn.role = "agent";
        turn.text = extract_text(at_path(at_path(line, "message"), "content"));
    } else if (type == "user") {
        turn.role = "human";
        turn.text = extract_text(at_path(at_path(line, "message"), "content"));
    } else if (type == "attachment") {
        const json& a = at_path(line, "attachment");
        if (text_or_empty(at_path(a, "type")) != "queued_command") return std::nullopt;
        if (text_or_empty(at_path(at_path(a, "origin"), "kind")) != "human") return std::nullopt;
        turn.role = "human";
        turn.text = extract_text(at_path(a, "prompt"));
        if (!when) when = brek::json::member(a, "timestamp");
    } else if (type == "system") {
        const std::string subtype = text_or_empty(at_path(line, "subtype"));
        const json& content = at_path(line, "content");
        if (subtype == "local_command") {
            turn.role = "human";
            turn.text = text_or_empty(content);
        } else if (subtype == "informational" && content.is_string() &&
                   content.get_ref<const std::string&>().starts_with("Unknown command:")) {
            turn.role = "human";
            turn.text = "<local-command-stdout>" + content.get<std::string>() + "</local-command-stdout>";
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    turn.text = trim_white(turn.text);
    if (turn.text.empty()) return std::nullopt;
    if (when && when->is_string()) turn.at = parse_iso8601(when->get_ref<const std::string&>()).value_or(0);
    return turn;
}

std::vector<Event> parse_events(const json& line) {
    std::vector<Event> out;
    const std::string uuid = text_or_empty(at_path(line, "uuid"));
    if (uuid.empty()) return out;
    const double ts = line_time(line);
    const json& content = at_path(at_path(line, "message"), "content");
    if (!content.is_array()) return out;
    for (size_t i = 0; i < content.size(); ++i) {
        const json& block = content[i];
        const std::string type = text_or_empty(at_path(block, "type"));
        Event e;
        if (type == "tool_result") {
            const json* c = brek::json::member(block, "content");
            e.kind = "tool_result";
            e.text = truncate(c ? compact_preview(*c) : std::string());
        } else if (type == "tool_use") {
            const json& name = at_path(block, "name");
            const json* input = brek::json::member(block, "input");
            e.kind = "tool_use";
            e.text = truncate((name.is_string() ? name.get<std::string>() : std::string("?")) + " " +
                              (input ? compact_preview(*input) : std::string()));
        } else {
            continue;
        }
        e.key = uuid + ":" + std::to_string(i);
        e.ts = ts;
        out.push_back(std::move(e));
    }
    return out;
}

bool is_turn_end(const json& line) {
    if (text_or_empty(at_path(line, "type")) != "assistant") return false;
    const std::string stop = text_or_empty(at_path(at_path(line, "message"), "stop_reason"));
    return stop == "end_turn" || stop == "max_tokens" || stop == "stop_sequence";
}

}  // namespace brek::transcript_ingest
