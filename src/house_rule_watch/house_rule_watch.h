#pragma once
// The house-rule watcher: reads what agents print in their panes and, when
// the output shows an agent breaking one of the user's house rules in two
// evaluations in a row, interrupts its turn and hands it the rule. Off unless
// BREK_AMBIENT_DETECT=1 or ~/.brek/ambient_detect.on. Each rule interrupts a
// session at most once, ever.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brek::house_rule_watch {

// Makes the watcher the detector the output taps and terminals feed.
void install();

// One piece of a pane's output; evaluates on an "ambient-detect" thread at
// most once a second per pane.
void feed(const std::string& pane_key, std::string_view bytes);
// Checks the window against the house rules; fires at most one rule.
void evaluate(const std::string& pane_key, const std::string& window);
// Drops the pane's window and rule hits.
void forget(const std::string& pane_key);

bool enabled();

// The tool server's interrupt: Escape into the session's pane, then the
// message as its next turn; its answer text or the failure.
using Interrupter =
    std::function<Result<std::string>(int64_t session_id, const std::string& message, const std::string& origin)>;
void set_interrupter(Interrupter interrupter);

namespace detail {
// Waits for running evaluations, then forgets every pane and the switch cache.
void reset();
void wait_idle();
}  // namespace detail

}  // namespace brek::house_rule_watch
