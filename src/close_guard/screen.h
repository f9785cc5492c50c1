#pragma once
// What a pane shows and runs, as the close guard needs it: the plain screen
// text, whether a coding agent waits at its prompt, and whether a shell runs
// below the pane's process (the agent running a command).

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brek::close_guard::screen {

// The captured text without escape sequences ("" when nothing printable remains).
std::string screen_text(std::string_view captured);

// True when the screen's last lines show an agent prompt ("> ", "❯ " or "› ",
// inside a box or not) and nothing says the agent is working ("esc to
// interrupt", which the agents print while a turn runs).
bool pane_shows_idle_agent(std::string_view captured);

struct Process {
    int64_t pid = 0;
    int64_t ppid = 0;
    std::string command;
};

// "/bin/ps -A -o pid=,ppid=,comm=" read into rows; an empty table when ps fails.
std::vector<Process> process_table();
std::vector<Process> parse_process_table(std::string_view ps_output);

// True when a shell process has the pane's process among its ancestors
// (followed up to 32 steps).
bool running_command_under(int64_t pane_pid, const std::vector<Process>& table);

}  // namespace brek::close_guard::screen
