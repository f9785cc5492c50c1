#pragma once
// The Unicode character classes the notes store cuts text by (utf8proc's
// tables), shared by the notes store and the research cache.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brek::notes::unicode {

// The scalar values of a text; a broken byte reads as U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);

bool is_alnum(char32_t c);
bool is_alpha_or_numeric(char32_t c);
bool is_space(char32_t c);
char32_t lower(char32_t c);
std::u32string lower(std::u32string_view text);

// The runs of letters and digits of a text, in order.
std::vector<std::u32string> alnum_runs(std::string_view text);

// White space (Unicode White_Space) trimmed from both ends.
std::u32string_view trim(std::u32string_view text);
std::string trim(std::string_view text);

}  // namespace brek::notes::unicode
