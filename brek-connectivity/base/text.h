#pragma once
// Small text helpers shared by every library.

#include <string>
#include <string_view>
#include <vector>

namespace brek::text {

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

// The lines of a text: split at \n, a \r before the \n dropped, and no empty
// line after a final \n. The views point into `s`.
std::vector<std::string_view> lines(std::string_view s);

// The words of a line: runs of anything but ASCII white space. The views point into `s`.
std::vector<std::string_view> words(std::string_view s);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view s);

// The text single-quoted for a POSIX shell (each ' written as '\''), so the
// shell reads it back as exactly one word whatever it holds.
std::string shell_quote(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters
// escaped by a backslash (\n, \t, \r, else \u{hex}): the debug form that
// messages quote values in.
std::string debug_quoted(std::string_view s);

}  // namespace brek::text
