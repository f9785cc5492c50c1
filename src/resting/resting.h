#pragma once
// Judgements about an agent's terminal that other parts of the system ask
// for: the screen's plain text, whether a coding agent waits at an empty
// prompt, and whether a local session showed activity lately.

#include <string>
#include <string_view>

namespace brek::resting {

// The captured text without escape sequences; without `keep_dim` also without
// the text drawn dim (faint), which the agents use for hints and placeholders.
std::string screen_text(std::string_view captured, bool keep_dim);
std::string undimmed_text(std::string_view captured);

// True when the screen shows a coding agent at an empty input line with its
// input-box hint, and nothing says a turn is running.
bool pane_shows_idle_agent(std::string_view captured);

// Whether the local tmux session of that name showed activity in the last two
// minutes. When tmux cannot tell, the answer is yes: callers use it to leave a
// session alone.
bool pane_working_now(std::string_view session_name);

}  // namespace brek::resting
