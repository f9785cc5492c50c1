#pragma once
// Reading a coding agent's input box from its pane text: what the box holds,
// whether that is the message delivery typed, and whether the agent is busy.
// Pure functions over a capture taken with escape sequences, because colour
// and faintness tell a typed text from the agent's own grey suggestion.

#include <optional>
#include <string>
#include <string_view>

namespace brek::user_input {

enum class OurTextMatch { Whole, Part, NotOurs };

std::string_view name(OurTextMatch match);

// The text without its escape sequences (CSI up to its final letter; a lone ESC dropped).
std::string strip_ansi(std::string_view text);

// A line of at least four U+2500 characters and nothing else once escapes and blanks are gone.
bool is_border(std::string_view line);

// The input box's text, white space collapsed; empty for an empty box, nothing when no box is found.
std::optional<std::string> composer_text(std::string_view pane);

// Whether the box text is the typed message, all of it or a part of it.
OurTextMatch our_text(std::string_view box, std::string_view message);

// Whether the agent is working: its interrupt hint, a spinner status line or a queue hint near the box.
bool pane_busy(std::string_view pane);

}  // namespace brek::user_input
