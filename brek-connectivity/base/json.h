#pragma once
// The JSON pieces every library shares: the one compact string form records
// are written in (their digests depend on it byte for byte), a reader that
// refuses repeated keys, and lookups of an object's members that never throw.

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::json {

// JSON text a string is written as in every compact record: `"` and `\` escaped,
// the C escapes for \b \t \n \f \r, other bytes below 0x20 as \u00xx, everything
// else (including "/" and non-ASCII) as is.
void append_string(std::string& out, std::string_view s);

// The deepest nesting of arrays and objects accepted from outside input. Every
// record we read is a few levels deep; the bound keeps a hostile text from
// costing a tree of millions of levels (memory while parsing, then the stack
// of every recursive copy or dump).
inline constexpr size_t kMaxDepth = 256;

// True when no array or object in `text` nests deeper than `max_depth`. A scan
// of the bytes that builds nothing; malformed text is left to the parser.
bool depth_within(std::string_view text, size_t max_depth = kMaxDepth);

// Parses JSON text from outside: too deep a nesting is refused before any tree
// is built; otherwise the parser's text for malformed input (a number out of
// range included). Never throws.
Result<nlohmann::json> parse(std::string_view text);

// As parse, and refuses objects that repeat a key (a repeated key is a
// malformed record, never "last wins").
Result<nlohmann::json> parse_strict(std::string_view text);

// The member `key` of an object, or nullptr when it is missing or `value` is no object.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The member, or a null value when it is missing.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key);

// The member when it is a string.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);

// The member when it is an integer from 0 to 65535.
std::optional<uint16_t> u16_member(const nlohmann::json& value, std::string_view key);

// Compact JSON of a value (its objects are sorted maps); strict about UTF-8.
Result<std::string> dump(const nlohmann::json& value);

// The one writer of compact records whose bytes matter (they are digested or
// compared): an object whose members are appended in the order given, strings
// written by append_string. A string that is not UTF-8 fails finish().
class Writer {
public:
    Writer() { m_out.reserve(128); }
    Writer& str(std::string_view key, std::string_view value);
    Writer& opt_str(std::string_view key, const std::optional<std::string>& value);
    Writer& num(std::string_view key, uint64_t value);
    Writer& boolean(std::string_view key, bool value);
    Writer& strings(std::string_view key, const std::vector<std::string>& values);
    // A member whose value is already JSON text (or the error that kept it from being written).
    Writer& raw(std::string_view key, Result<std::string> text);
    Writer& value(std::string_view key, const nlohmann::json& v) { return raw(key, dump(v)); }
    Result<std::string> finish();

private:
    void begin(std::string_view key);
    std::string m_out;
    bool m_first = true;
    bool m_bad = false;
    std::optional<std::string> m_error;
};

}  // namespace brek::json
