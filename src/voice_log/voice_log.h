#pragma once
// The voice log: one JSON object per line, one file per local day
// (YYYY-MM-DD.jsonl), for looking back at how voice behaved. Lines hold what
// was heard, so the folder is private to the user and the files are 0600.

#include <filesystem>
#include <string>
#include <string_view>

namespace brek::voice_log {

enum class Zone { Local, Utc };

// $XDG_DATA_HOME/BrekTerminal/voice-log (default ~/.local/share/BrekTerminal/voice-log).
std::filesystem::path log_dir();

// The caller's JSON object (or {"raw": text} for anything else) with kind,
// at and, for "final", gap_prev_ms, appended in one write. Never fails
// outward; a failure is one warning and the line is lost.
void append(std::string_view kind, std::string_view json_text);

// The current time formatted by strftime (64 bytes at most; empty when it does not fit).
std::string strftime(std::string_view pattern, Zone zone);

namespace detail {
void reset();
}  // namespace detail

}  // namespace brek::voice_log
