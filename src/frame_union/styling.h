#pragma once
// How committed agent lines look outside the terminal: interface furniture is
// recognised by its text, colours become CSS readable on a light page.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::frame_union {

using Rgb = std::array<std::uint8_t, 3>;

// Whether a screen line is part of the agent's interface (rules, the input
// prompt, spinners, the shortcut hint) rather than content.
bool is_chrome(std::string_view text);

// The colour of a palette entry (0..255) as this page shows it.
Rgb palette_rgb(std::uint8_t index);

// "color:rgb(r,g,b)" for a foreground colour, darkened when it is light and
// left out (nothing) when it is near white.
std::optional<std::string> color_part_rgb(Rgb rgb);

// The text without Unicode white space at its end, or at both ends.
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Text made safe inside HTML element content and attribute values.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace brek::frame_union
