#pragma once
// Character classes for folding names: the platform's Unicode tables (the
// C.UTF-8 locale's), with ASCII decided by hand so it never depends on them.
// Shared by session_target and session_snapshot.

#include <cstddef>
#include <string>
#include <string_view>

namespace brek::session_target::unicode {

// The scalar value at text[i] and its length in bytes; a broken sequence is
// one byte read as U+FFFD.
char32_t decode(std::string_view text, size_t i, size_t& length);
void append(std::string& out, char32_t c);

char32_t lower(char32_t c);
bool is_upper(char32_t c);
bool is_lower(char32_t c);
bool is_alnum(char32_t c);
bool is_digit(char32_t c);
bool is_space(char32_t c);

// Unicode white space removed from both ends.
std::string_view trim(std::string_view text);

}  // namespace brek::session_target::unicode
