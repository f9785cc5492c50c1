#include "frame_union/styling.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::frame_union {

namespace {

// Decodes UTF-8; invalid bytes come out as U+FFFD so they never match anything.
template <typename F>
void for_each_codepoint(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > text.size()) {
            if (!f(U'\uFFFD')) return;
            ++i;
            continue;
        }
        char32_t c = len == 1 ? b : (b & (0x7F >> len));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(text[i + k]);
            ok = ok && (cb & 0xC0) == 0x80;
            c = (c << 6) | (cb & 0x3F);
        }
        if (!f(ok ? c : U'\uFFFD')) return;
        i += ok ? len : 1;
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_spinner(char32_t c) {
    static constexpr char32_t kSpinners[] = {U'\u273B', U'\u273D', U'\u2736', U'\u2722', U'\u2733', U'\u2802',
                                             U'\u28BF', U'\u25D0', U'\u25D3', U'\u25D1', U'\u25D2'};
    return std::find(std::begin(kSpinners), std::end(kSpinners), c) != std::end(kSpinners);
}

// Text with leading and trailing Unicode white space removed.
std::string_view trim_impl(std::string_view text, bool leading, bool trailing) {
    std::size_t begin = 0, end = text.size();
    if (leading) {
        begin = text.size();
        std::size_t pos = 0;
        for_each_codepoint(text, [&](char32_t c) {
            if (is_space(c)) {
                pos += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
                return true;
            }
            begin = pos;
            return false;
        });
    }
    if (trailing) {
        // Walk back over whole code points.
        while (end > begin) {
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            bool space = false;
            for_each_codepoint(text.substr(start, end - start), [&](char32_t c) { return space = is_space(c), false; });
            if (!space) break;
            end = start;
        }
    }
    return text.substr(begin, std::max(begin, end) - begin);
}

// Lower-cases for a case-insensitive search of ASCII words, folding the two
// non-ASCII letters whose simple case folding lands on ASCII (Kelvin sign, long s).
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_codepoint(text, [&](char32_t c) {
        if (c == U'\u212A') c = 'k';
        if (c == U'\u017F') c = 's';
        if (c < 0x80) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else out += '\x01';  // any other character: never part of the words searched for
        return true;
    });
    return out;
}

bool is_thinking_status(std::string_view text) {
    static constexpr std::string_view kPhrases[] = {"thinking with", "thought for", "still thinking", "thinking more",
                                                    "thinking some"};
    std::string folded = fold_case(text);
    return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                       [&](std::string_view p) { return folded.find(p) != std::string::npos; });
}

}  // namespace

std::string_view trim_end(std::string_view text) { return trim_impl(text, false, true); }
std::string_view trim(std::string_view text) { return trim_impl(text, true, true); }

bool is_chrome(std::string_view text) {
    std::string_view trimmed = trim(text);
    if (trimmed.empty()) return true;

    bool all_rules = true;
    for_each_codepoint(text, [&](char32_t c) {
        all_rules = is_space(c) || (c >= 0x2500 && c <= 0x257F) || c == 0xB7;
        return all_rules;
    });
    if (all_rules) return true;

    if (trimmed.starts_with("\u276F")) return true;

    bool spinner = false;
    for_each_codepoint(text, [&](char32_t c) { return !(spinner = is_spinner(c)); });
    if (spinner) return !is_thinking_status(text);

    return trimmed.starts_with('?') && text.find("shortcuts") != std::string_view::npos;
}

Rgb palette_rgb(std::uint8_t index) {
    static constexpr Rgb kBasic[16] = {{0, 0, 0},       {205, 49, 49},  {13, 154, 90},  {170, 140, 0},
                                       {36, 114, 200},  {170, 60, 170}, {20, 150, 170}, {229, 229, 229},
                                       {120, 120, 120}, {220, 70, 70},  {40, 160, 90},  {180, 140, 0},
                                       {50, 120, 200},  {185, 80, 185}, {30, 160, 180}, {240, 240, 240}};
    if (index < 16) return kBasic[index];
    if (index < 232) {
        int k = index - 16;
        auto level = [](int n) { return static_cast<std::uint8_t>(n == 0 ? 0 : 40 * n + 55); };
        return {level(k / 36), level((k % 36) / 6), level(k % 6)};
    }
    auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
}

std::optional<std::string> color_part_rgb(Rgb rgb) {
    float r = rgb[0], g = rgb[1], b = rgb[2];
    float luminance = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (luminance > 168.0f) return std::nullopt;
    if (luminance > 120.0f) {
        float scale = 108.0f / luminance;
        r *= scale;
        g *= scale;
        b *= scale;
    }
    return fmt::format("color:rgb({},{},{})", static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
}

void append_html_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
}

}  // namespace brek::frame_union
