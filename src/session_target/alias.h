#pragma once
// Short spoken names of sessions: a few lowercase words taken from a session's
// title, used to label sessions on message cards and in echoes. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace brek::session_target::alias {

// The lowercase words of a name: camelCase is split, "-" stays inside a word,
// every other separator or symbol splits.
std::vector<std::string> tokens(std::string_view text);

// The words joined with single blanks (may be empty).
std::string full(std::string_view text);

// One word cut to at most 16 characters, preferring whole "-" pieces.
std::string trim(std::string_view word);

// A short alias of the name, leaving out the project's own words, stop words
// and (unless nothing would remain) generic words; falls back to the first
// word of the fallback name, or of the name when the fallback is empty.
// ("short" itself is a C++ keyword.)
std::string short_alias(std::string_view name, std::string_view project, std::string_view fallback);

}  // namespace brek::session_target::alias
