#pragma once
// Small text helpers shared by every library.

#include <string>
#include <string_view>

namespace brek::text {

// Bytes as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// White space removed from both ends.
std::string trim(std::string_view s);

}  // namespace brek::text
