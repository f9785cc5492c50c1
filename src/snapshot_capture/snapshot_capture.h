#pragma once
// Pane capture while the central stream is off: each capture takes the pane's
// screen and history, keeps only what is new since the previous capture of
// that pane (found by an anchor of its last 1024 bytes), removes noise and
// stores the rest as a snapshot. A sweep every 900 s catches what the
// submission and settled-output triggers missed.

#include "base/error.h"

#include <chrono>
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

// Starts the "brek-snapshot-timer" thread once per process, and installs the
// phone-submit handler of the registry (the application's one start call).
Result<void> start_periodic_capture();

// Triggers, all doing nothing while the central stream is on; none of them
// keeps its caller waiting except on_output_settled, which captures at once.
// The user pressed Enter in the pane: one unforced capture on its own thread.
void on_submission(const std::string& tmux_name, const std::string& machine_id);
// Input from the phone reached the pane: the pane is polled every 2 s until
// 20 s pass without a new submission or a new chunk, 240 s at most; one poll
// per pane however many submissions arrive.
void on_phone_submit(const std::string& tmux_name, const std::string& machine_id);
// The pane's output settled: a forced capture; true when a chunk was stored.
bool on_output_settled(const std::string& tmux_name, const std::string& machine_id);

// The new text of a screen given the previous one (both with their escape
// sequences); the previous one absent on a pane's first capture.
std::string new_text(const std::string* previous, const std::string& current);

namespace detail {
// Forgets every pane's last capture and its time (a fresh process).
void reset_for_tests();
// Shorter phone-poll times for tests; nothing restores the defaults.
void set_phone_poll_timing(std::chrono::milliseconds window, std::chrono::milliseconds interval,
                           std::chrono::milliseconds cap);
// Phone-poll threads started since the process began, and those running now.
int phone_polls_started();
int phone_polls_running();
}  // namespace detail

}  // namespace brek::snapshot_capture
