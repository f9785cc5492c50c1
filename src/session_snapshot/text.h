#pragma once
// The text work every reader of pane snapshots shares: escape sequences out,
// screen noise out, the end of a screen, and the fingerprint of a stored text.

#include <string>
#include <string_view>

namespace brek::session_snapshot {

// Terminal escape sequences removed (CSI up to its letter, OSC up to BEL or ESC, two-byte escapes).
std::string strip_ansi(std::string_view text);

// Noise lines (fewer than 3 letters or digits, or under 15 % of the line) and
// runs of blank lines removed; the result trimmed.
std::string denoise(std::string_view text);

// The last 50 lines, at most the last 4000 characters, behind "…\n" when anything was cut.
std::string tail_screen(std::string_view text);

// SipHash-1-3 (zero key) of the text's bytes and 0xFF, as 16 lower-case hex digits.
std::string content_hash(std::string_view text);
// "uq_" and the same 16 digits: the key of an imported user query.
std::string user_query_hash(std::string_view text);

}  // namespace brek::session_snapshot
