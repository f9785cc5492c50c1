#pragma once
// Character-level helpers the memory layers share: counts and cuts by UTF-8
// character, never by byte, so a cut never splits a character.

#include "base/text.h"

#include <string>
#include <string_view>

namespace brek::memory_layers::chars {

// The first `limit` characters of `s` (all of it when shorter).
inline std::string first(std::string_view s, size_t limit) {
    size_t at = 0;
    for (size_t n = 0; at < s.size() && n < limit; ++n) {
        char32_t ch;
        const size_t len = text::decode_utf8(reinterpret_cast<const unsigned char*>(s.data() + at), s.size() - at, ch);
        at += len ? len : 1;
    }
    return std::string(s.substr(0, at));
}

inline size_t count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Runs of white space as one blank, ends trimmed.
inline std::string collapse(std::string_view s) {
    std::string out;
    for (auto word : text::words(s)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

inline bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace brek::memory_layers::chars
