#pragma once
// The daily full pass: a background thread that runs a full indexing pass
// when the last one is a day old and nothing speaks against it.

namespace brek::rune {

// Starts the thread "rune-daily" once per process.
void start_daily();

// One look at whether a pass is due, and the pass when it is. `not_due_logged`
// keeps the not-due line to once per waiting period.
void check_daily(bool& not_due_logged);

}  // namespace brek::rune
