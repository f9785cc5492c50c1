#pragma once
// The process environment and the switch files in ~/.brek, read the one way
// every module agrees on.

#include <optional>
#include <string>
#include <string_view>

namespace brek::env {

// The variable's value when it is set and valid UTF-8; nothing otherwise, so a
// mangled value is treated as absent rather than passed on.
std::optional<std::string> value(const char* name);

// Whether the switch file ~/.brek/<name> exists (a file that turns a feature on or off).
bool switch_file(std::string_view name);

}  // namespace brek::env
