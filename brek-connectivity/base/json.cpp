#include "json.h"

#include "text.h"

#include <set>
#include <vector>

namespace brek::json {

using nlohmann::json;

void append_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

bool depth_within(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped byte cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

namespace {

Result<void> check_depth(std::string_view text) {
    if (depth_within(text)) return {};
    return fail("JSON nesting exceeds depth limit of " + std::to_string(kMaxDepth));
}

}  // namespace

Result<json> parse(std::string_view text) {
    BREK_TRY_VOID(check_depth(text));
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

Result<json> parse_strict(std::string_view text) {
    BREK_TRY_VOID(check_depth(text));
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
                    !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), cb);
        if (repeated) return fail("duplicate key '" + *repeated + "'");
        return value;
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const json& member_or_null(const json& value, std::string_view key) {
    static const json null_value;
    const json* m = member(value, key);
    return m ? *m : null_value;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
    const json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<uint16_t> u16_member(const json& value, std::string_view key) {
    const json* m = member(value, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    if (m->is_number_unsigned()) {
        const auto v = m->get<uint64_t>();
        if (v > 65535) return std::nullopt;
        return static_cast<uint16_t>(v);
    }
    const auto v = m->get<int64_t>();
    if (v < 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

Result<std::string> dump(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

void Writer::begin(std::string_view key) {
    m_out.push_back(m_first ? '{' : ',');
    m_first = false;
    append_string(m_out, key);
    m_out.push_back(':');
}

Writer& Writer::str(std::string_view key, std::string_view value) {
    if (!text::is_valid_utf8(value)) m_bad = true;
    begin(key);
    append_string(m_out, value);
    return *this;
}

Writer& Writer::opt_str(std::string_view key, const std::optional<std::string>& value) {
    if (value) return str(key, *value);
    begin(key);
    m_out += "null";
    return *this;
}

Writer& Writer::num(std::string_view key, uint64_t value) {
    begin(key);
    m_out += std::to_string(value);
    return *this;
}

Writer& Writer::boolean(std::string_view key, bool value) {
    begin(key);
    m_out += value ? "true" : "false";
    return *this;
}

Writer& Writer::strings(std::string_view key, const std::vector<std::string>& values) {
    begin(key);
    m_out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) m_out.push_back(',');
        if (!text::is_valid_utf8(values[i])) m_bad = true;
        append_string(m_out, values[i]);
    }
    m_out.push_back(']');
    return *this;
}

Writer& Writer::raw(std::string_view key, Result<std::string> text) {
    begin(key);
    if (!text) {
        m_error = text.error().message;
        return *this;
    }
    m_out += *text;
    return *this;
}

Result<std::string> Writer::finish() {
    if (m_error) return fail(*m_error);
    // The words of the JSON library's own refusal, so either writer fails alike.
    if (m_bad) return fail("[json.exception.type_error.316] invalid UTF-8 text in a string member");
    m_out.push_back('}');
    return std::move(m_out);
}

}  // namespace brek::json
