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

namespace brek::json {

// JSON text a string is written as in every compact record: `"` and `\` escaped,
// the C escapes for \b \t \n \f \r, other bytes below 0x20 as \u00xx, everything
// else (including "/" and non-ASCII) as is.
void append_string(std::string& out, std::string_view s);

// Parses JSON text and refuses objects that repeat a key (a repeated key is a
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

}  // namespace brek::json
