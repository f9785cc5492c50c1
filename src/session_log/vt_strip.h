#pragma once
// The printable text of captured terminal output, with every escape sequence,
// control sequence, operating-system command and device-control string
// removed. House rules match against it; the flat interface offers it.

#include <optional>
#include <string>
#include <string_view>

namespace brek::session_log {

// Backspace removes the last character, tab and line feed are kept, every
// other control character (carriage return too) is dropped. Nothing for empty
// input or when no text remains.
std::optional<std::string> vt_strip(std::string_view bytes);

}  // namespace brek::session_log
