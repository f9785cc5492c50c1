#pragma once
// Pane capture while the central stream is off: each capture takes the pane's
// screen and history, keeps only what is new since the previous capture of
// that pane (found by an anchor of its last 1024 bytes), removes noise and
// stores the rest as a snapshot. A sweep every 900 s catches what the
// submission and settled-output triggers missed.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brek::snapshot_capture {

inline constexpr uint32_t kHistoryLines = 2000;
inline constexpr size_t kAnchorBytes = 1024;

enum class Force { No, Yes };

// Captures one pane and stores its new text; true when a chunk was stored.
// Unforced captures of a pane run at most once per 2 whole seconds.
Result<bool> capture_and_diff(const std::string& tmux_name, const std::string& machine_id, Force force);

// Captures every live "active" or "detached" session of every machine; the
// number of chunks stored (0 while the central stream is on).
Result<int64_t> capture_all();

// Starts the "brek-snapshot-timer" thread once per process.
Result<void> start_periodic_capture();

// The new text of a screen given the previous one (both with their escape
// sequences); the previous one absent on a pane's first capture.
std::string new_text(const std::string* previous, const std::string& current);

namespace detail {
// Forgets every pane's last capture and its time (a fresh process).
void reset_for_tests();
}  // namespace detail

}  // namespace brek::snapshot_capture
