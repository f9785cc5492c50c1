#include "json.h"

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

Result<json> parse_strict(std::string_view text) {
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

}  // namespace brek::json
