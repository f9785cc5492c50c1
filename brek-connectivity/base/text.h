#pragma once
// Small text helpers shared by every library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brek::text {

// The one UTF-8 decoder. Length of the complete, valid UTF-8 character that
// starts at `s` (its value in `ch`): 1 to 4, or 0 when it is cut off by the end
// of the data or malformed (overlong, surrogate, past U+10FFFF, stray byte).
// Inline because the terminal's parser calls it for every non-ASCII character.
[[gnu::always_inline]] inline size_t decode_utf8(const unsigned char* s, size_t avail, char32_t& ch) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        ch = lead;
        return 1;
    }
    if (lead < 0xc2) return 0;
    if (lead <= 0xdf) {
        if (avail < 2 || (s[1] & 0xc0) != 0x80) return 0;
        ch = (char32_t(lead & 0x1f) << 6) | (s[1] & 0x3f);
        return 2;
    }
    if (lead <= 0xef) {
        if (avail < 3 || (s[1] & 0xc0) != 0x80 || (s[2] & 0xc0) != 0x80) return 0;
        if (lead == 0xe0 && s[1] < 0xa0) return 0;  // overlong
        if (lead == 0xed && s[1] > 0x9f) return 0;  // surrogate
        ch = (char32_t(lead & 0x0f) << 12) | (char32_t(s[1] & 0x3f) << 6) | (s[2] & 0x3f);
        return 3;
    }
    if (lead <= 0xf4) {
        if (avail < 4 || (s[1] & 0xc0) != 0x80 || (s[2] & 0xc0) != 0x80 || (s[3] & 0xc0) != 0x80) return 0;
        if (lead == 0xf0 && s[1] < 0x90) return 0;  // overlong
        if (lead == 0xf4 && s[1] > 0x8f) return 0;  // beyond U+10FFFF
        ch = (char32_t(lead & 0x07) << 18) | (char32_t(s[1] & 0x3f) << 12) | (char32_t(s[2] & 0x3f) << 6) |
             (s[3] & 0x3f);
        return 4;
    }
    return 0;
}

// Bytes as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// White space removed from both ends.
std::string trim(std::string_view s);

// Whether the text holds a control character: C0, DEL, or C1 (U+0080..U+009F,
// which arrives in UTF-8 as \xC2\x80..\xC2\x9F).
bool has_control_char(std::string_view s);

// One code point appended as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The code points of the text, invalid sequences first replaced by U+FFFD as
// utf8_lossy does; and back.
std::u32string to_utf32(std::string_view bytes);
std::string from_utf32(std::u32string_view text);

// The lines of a text: split at \n, a \r before the \n dropped, and no empty
// line after a final \n. The views point into `s`.
std::vector<std::string_view> lines(std::string_view s);

// The words of a line: runs of anything but ASCII white space. The views point into `s`.
std::vector<std::string_view> words(std::string_view s);

// Unicode white space (the White_Space property: ASCII blanks and line ends,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// The text without Unicode white space at its end (the view points into `s`).
std::string_view trim_end_unicode(std::string_view s);
// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);
// The words of a text split at any Unicode white space (the views point into `s`).
std::vector<std::string_view> unicode_words(std::string_view s);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view s);

// The text single-quoted for a POSIX shell (each ' written as '\''), so the
// shell reads it back as exactly one word whatever it holds.
std::string shell_quote(std::string_view s);

// Text in its quoted, escaped debug form, for messages and logs: "a\"b\n",
// other control characters as \u{1b}.
std::string debug_quoted(std::string_view s);

// SipHash-1-3 with the all-zero key (one compression round per 8-byte block,
// three finalisation rounds): a stable fingerprint, not a keyed MAC.
uint64_t siphash13(std::string_view data);

}  // namespace brek::text
