#pragma once
// Did a coding agent come up in a pane? The start polls the pane until it
// shows a running agent, a known launch failure, or nothing useful; the small
// pane predicates here also tell an idle shell from a running agent.

#include "base/error.h"
#include "session_log/record.h"
#include "tmux/machine.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brek::session_tools {

struct Verified {
    std::string capture_excerpt;     // the last 240 characters of the last capture
    uint64_t captured_chars = 0;     // characters of the last capture
    std::optional<std::string> verdict;
};

// How the verification paces itself: a sleep before every poll, a number of
// polls. Tests shorten both; the tools use the defaults (2 s, 23 polls).
struct VerifyPacing {
    std::chrono::milliseconds interval{2000};
    int polls = 23;
};

Result<Verified> verify_agent_session_started(std::string_view session, const tmux::Machine& machine,
                                              const VerifyPacing& pacing = {});

// A short reason when the pane text shows a known launch failure.
std::optional<std::string> looks_like_startup_error(std::string_view text);

// The pane runs only a shell waiting at its prompt (or nothing readable).
bool pane_is_idle_shell(std::string_view command);
// The pane's command is a bare shell or login (the system watch's test).
bool is_bare_shell(std::string_view command);
// The row's tmux session exists and runs something other than a bare shell.
bool session_has_live_agent(const session_log::TmuxSessionRecord& row);

// The state classifier for watched agents is switched off.
Result<std::string> classify_agent_state(std::string_view capture);

// Where the optional classifier helper is looked for (tests point it elsewhere).
void set_classifier_path_for_tests(std::optional<std::string> path);

}  // namespace brek::session_tools
