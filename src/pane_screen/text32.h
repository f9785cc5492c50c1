#pragma once
// Code-point helpers shared by the screen parsers: the pane's text is one
// code point per cell, so columns are indexes into these strings.

#include "base/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace brek::pane_screen::detail {

using Text = std::u32string;
using View = std::u32string_view;

inline bool is_white(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0xA0 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline View trim(View s) {
    size_t a = 0, b = s.size();
    while (a < b && is_white(s[a])) ++a;
    while (b > a && is_white(s[b - 1])) --b;
    return s.substr(a, b - a);
}

inline bool blank(View s) { return trim(s).empty(); }

inline Text lower(View s) {
    Text out(s);
    for (auto& c : out)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return out;
}

inline bool contains(View hay, View needle) { return hay.find(needle) != View::npos; }

inline bool contains_any(View hay, std::initializer_list<View> needles) {
    for (View n : needles)
        if (contains(hay, n)) return true;
    return false;
}

inline bool one_of(char32_t c, View set) { return set.find(c) != View::npos; }

inline int leading_spaces(View s) {
    int n = 0;
    while (size_t(n) < s.size() && s[size_t(n)] == U' ') ++n;
    return n;
}

inline Text u32(std::string_view utf8) { return brek::text::to_utf32(utf8); }
inline std::string u8(View s) { return brek::text::from_utf32(s); }

inline std::vector<Text> u32_lines(const std::vector<std::string>& lines) {
    std::vector<Text> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(u32(l));
    return out;
}

inline constexpr View kCursorMarks = U"\u276F\u203A\u27A4\u25B6";

}  // namespace brek::pane_screen::detail
