#include "providers/wire.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace brek::providers::wire {

namespace {
// Audio files are read whole and sent in one body, under the same cap as answers.
constexpr size_t kAudioLimit = 64 * 1024 * 1024;
}  // namespace

std::string first_chars(std::string_view text, size_t count) {
    const std::u32string chars = text::to_utf32(text);
    return text::from_utf32(std::u32string_view(chars).substr(0, count));
}

std::string url_escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

const char* wire_name(ChatRole role) {
    switch (role) {
        case ChatRole::System:
            return "system";
        case ChatRole::User:
            return "user";
        case ChatRole::Assistant:
            return "assistant";
        case ChatRole::Tool:
            return "tool";
    }
    return "user";
}

json value_or_empty(const std::string& text) {
    auto parsed = brek::json::parse(text);
    return parsed ? std::move(*parsed) : json::object();
}

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

uint32_t count_of(const json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
    }
    const int64_t v = it->get<int64_t>();
    return v < 0 || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

std::string error_message(const json& doc) {
    const json& error = doc["error"];
    if (error.is_object())
        if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
    return "unknown";
}

std::string string_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- Anthropic ----------------------------------------------------------------

Result<std::string> read_audio(const std::filesystem::path& audio) {
    auto bytes = paths::read_file(audio, kAudioLimit + 1);
    if (!bytes) return fail("read audio: " + system_text(bytes.error()));
    if (bytes->size() > kAudioLimit) return fail("read audio: file exceeds the 64 MiB limit");
    return std::move(*bytes);
}

Result<json> parse_answer(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) return fail("UTF-8: " + utf8_fault(bytes));
    auto doc = brek::json::parse(bytes);
    if (!doc) return fail("parse: " + doc.error().message);
    return std::move(*doc);
}

Result<json> parse_text(std::string_view text) {
    auto doc = brek::json::parse(text);
    if (!doc) return fail("parse: " + doc.error().message);
    return std::move(*doc);
}

std::optional<std::string> string_at(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Result<std::string> text_member(const json& doc, std::string_view answer) {
    if (auto t = string_at(doc, "text")) return *t;
    return fail("no text in response: " + first_chars(answer, 200));
}

}  // namespace brek::providers::wire
