#include "mcp_handler/context.h"

#include "base/env.h"
#include "base/text.h"
#include "session_log/records.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace brek::mcp_handler {

using json = nlohmann::json;

std::optional<int64_t> parse_decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    } else if (allow_minus && !text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

std::optional<int64_t> optional_id(const json& arguments, std::string_view key) {
    std::optional<int64_t> id;
    const json* v = arguments.is_object() ? &arguments : nullptr;
    if (v) {
        auto it = v->find(std::string(key));
        if (it != v->end()) {
            if (it->is_number_integer()) {
                // An unsigned value above the signed range is not an id.
                if (!(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
                    const int64_t n = it->get<int64_t>();
                    if (n >= 1) id = n;
                }
            } else if (it->is_string()) {
                auto n = parse_decimal(it->get_ref<const std::string&>(), false);
                if (n && *n >= 1) id = *n;
            }
        }
    }
    if (!id && key.starts_with("from_")) {
        if (auto env_id = env::value("BREK_SESSION_ID")) {
            auto n = parse_decimal(*env_id, false);
            if (n && *n >= 1) id = *n;
        }
    }
    if (!id) return std::nullopt;
    if (key == "from_id" || (key.size() >= 10 && key.ends_with("session_id"))) {
        if (auto canonical = session_log::canonical_session_id(*id)) return *canonical;
    }
    return id;
}

std::optional<std::string> optional_machine(const json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    std::string t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::string normal_machine(std::string_view machine) {
    std::string t = text::trim(machine);
    if (t.empty() || t == "local" || t == "host") return "local";
    return t;
}

Result<std::optional<session_log::TmuxSessionRecord>> caller_row(const json& arguments) {
    auto id = optional_id(arguments, "from_session_id");
    if (!id) id = optional_id(arguments, "from_id");
    if (!id) return std::nullopt;
    auto row = session_log::load_session(*id);
    if (!row || !*row) return std::nullopt;
    auto given = optional_machine(arguments, "from_machine");
    if (!given) return std::move(*row);
    const std::string mine = normal_machine((*row)->machine_id);
    const std::string theirs = normal_machine(*given);
    if (mine == theirs) return std::move(*row);
    return fail("from_session_id " + std::to_string((*row)->id) + " is session '" + (*row)->tmux_name + "' on " + mine +
                " here, but from_machine is " + theirs +
                ": that id was given by another Mac's Brek. Relaunch the pane from this Mac's Brek, or drop "
                "from_machine.");
}

namespace {

// Unicode white space, for splitting hint texts.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at s[i] (input already valid: it came from JSON).
char32_t next_char(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// Byte offsets of each character's start.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size();) {
        starts.push_back(i);
        next_char(s, i);
    }
    return starts;
}

}  // namespace

Result<int64_t> row_id_arg(const json& arguments) {
    static const std::string kRefusal = "missing 'id' — the number after # in the hint";
    if (!arguments.is_object()) return fail(kRefusal);
    auto it = arguments.find("id");
    if (it == arguments.end()) return fail(kRefusal);
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail(kRefusal);
        return it->get<int64_t>();
    }
    if (!it->is_string()) return fail(kRefusal);
    const std::string& s = it->get_ref<const std::string&>();
    // The last piece after every "#" and white space.
    size_t last_start = 0;
    for (size_t i = 0; i < s.size();) {
        const char32_t c = next_char(s, i);
        if (c == U'#' || is_unicode_space(c)) last_start = i;
    }
    auto n = parse_decimal(text::trim(std::string_view(s).substr(last_start)), true);
    if (!n) return fail(kRefusal);
    return *n;
}

std::string tail_chars(std::string_view text) {
    constexpr size_t kKeep = 240;
    const auto starts = char_starts(text);
    if (starts.size() <= kKeep) return std::string(text);
    return std::string(text.substr(starts[starts.size() - kKeep]));
}

std::string truncate_chars(std::string_view text, size_t limit) {
    const auto starts = char_starts(text);
    if (starts.size() <= limit) return std::string(text);
    return std::string(text.substr(0, starts[limit])) + "…[truncated]";
}

}  // namespace brek::mcp_handler
