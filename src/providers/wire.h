#pragma once
// What the hosted-service calls share: JSON read and written the same way for
// every service, settings put into URLs safely, and audio files read whole.

#include "base/error.h"
#include "providers/completion.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::providers::wire {

using nlohmann::json;

// The first `count` characters (code points) of a text.
std::string first_chars(std::string_view text, size_t count);
// Unreserved characters kept, every other byte as %XX: a setting put into a
// URL path or query can never reach past its own place.
std::string url_escape(std::string_view text);
std::string without_trailing_slashes(std::string_view text);

const char* wire_name(ChatRole role);
// Text the provider needs as a JSON value; what does not parse goes as {}.
json value_or_empty(const std::string& text);
// Compact, object members in key order.
std::string compact(const json& value);
// A non-negative integer member that fits 32 bits, else 0.
uint32_t count_of(const json& usage, const char* key);
// The `message` of an answer's `error` object, or "unknown".
std::string error_message(const json& doc);
std::string string_or_empty(const json& object, const char* key);
std::optional<std::string> string_at(const json& doc, const char* key);

Result<std::string> read_audio(const std::filesystem::path& audio);
// An answer that arrived as bytes: "UTF-8: ..." or "parse: ..." on failure.
Result<json> parse_answer(std::string_view bytes);
// An answer that arrived as text: "parse: ..." on failure.
Result<json> parse_text(std::string_view text);
// The transcript in `text`, else "no text in response: " and the answer's start.
Result<std::string> text_member(const json& doc, std::string_view answer);

}  // namespace brek::providers::wire
